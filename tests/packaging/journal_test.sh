#!/usr/bin/env bash
# The agent's lines in a real journal: systemd-journald runs in a mount namespace of the
# test's own (its /run and /var/log/journal are empty tmpfs folders, the host's journal is
# untouched), the agent's standard error is announced as the journal by JOURNAL_STREAM,
# and the entries must carry the JSON line unchanged as MESSAGE with the priority of its
# severity, so that "journalctl -p err" finds the FATAL line. Skipped (77) without
# unshare, mount namespaces or systemd-journald.
# Usage: journal_test.sh AGENT_BINARY
set -euo pipefail
agent=$(realpath "$1")
journald=/lib/systemd/systemd-journald
[ -x "$journald" ] || { echo "systemd-journald not available"; exit 77; }
command -v journalctl >/dev/null || { echo "journalctl not available"; exit 77; }
unshare --mount true 2>/dev/null || { echo "no mount namespaces here"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
agent=$1 work=$2 journald=$3
mount -t tmpfs none /run
mkdir -p /var/log/journal
mount -t tmpfs none /var/log/journal
"$journald" >"$work/journald.log" 2>&1 &
jpid=$!
trap 'kill $jpid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -S /run/systemd/journal/socket ] && break; sleep 0.05; done
[ -S /run/systemd/journal/socket ] || { cat "$work/journald.log"; exit 1; }
: >"$work/agent.err"
status=0
(cd "$work" && env -i PATH=/usr/bin:/bin JOURNAL_STREAM="$(stat -c '%d:%i' "$work/agent.err")" \
  "$agent" --vardir "$work" --disable-prometheus 2>>"$work/agent.err") || status=$?
[ "$status" = 1 ] || { echo "agent exit status $status"; exit 1; }
[ ! -s "$work/agent.err" ] || { echo "lines went to the stream:"; cat "$work/agent.err"; exit 1; }
journalctl --sync 2>/dev/null || sleep 0.5
journalctl --no-pager --directory=/run/log/journal -o json SYSLOG_IDENTIFIER=tarnwick-agent \
  >"$work/entries.json"
journalctl --no-pager --directory=/run/log/journal -o cat -p err SYSLOG_IDENTIFIER=tarnwick-agent \
  >"$work/errors.txt"
INSIDE
unshare --mount --propagation private bash "$work/inside.sh" "$agent" "$work" "$journald"

python3 - "$work/entries.json" "$work/errors.txt" <<'PY'
import json, sys
entries = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
errors = [l.rstrip("\n") for l in open(sys.argv[2]) if l.strip()]
want = {"DEBUG": "7", "INFO": "6", "WARN": "4", "ERROR": "3", "FATAL": "2"}
fail = []
if not entries:
    fail.append("no entries in the journal")
for e in entries:
    line = json.loads(e["MESSAGE"])  # the JSON line itself, unchanged
    if e.get("PRIORITY") != want[line["severity"]]:
        fail.append("priority %s for %s" % (e.get("PRIORITY"), e["MESSAGE"]))
    if "CODE_FILE" in e:
        fail.append("entry names a source file: %s" % e["CODE_FILE"])
fatal = [e["MESSAGE"] for e in entries if json.loads(e["MESSAGE"])["severity"] == "FATAL"]
if len(fatal) != 1 or errors != fatal:
    fail.append("journalctl -p err gave %r, the FATAL entries are %r" % (errors, fatal))
elif json.loads(fatal[0])["message"] != \
        "Missing required auth token (TARNWICK_SITE_TOKEN or TARNWICK_DEVICE_TOKEN)":
    fail.append("unexpected FATAL line %s" % fatal[0])
print("\n".join(fail) if fail else "%d entries checked" % len(entries))
sys.exit(1 if fail else 0)
PY
