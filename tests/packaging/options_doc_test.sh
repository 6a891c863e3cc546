#!/usr/bin/env bash
# docs/options.md is what tarnwick-optionsdoc generates from the option table, and its
# --help section is exactly what the agent prints.
# Usage: options_doc_test.sh OPTIONS_MD OPTIONSDOC_BINARY AGENT_BINARY
set -euo pipefail
doc=$1
gen=$(realpath "$2")
agent=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$gen" >"$work/generated.md"
if ! diff -u "$doc" "$work/generated.md"; then
  echo "docs/options.md is stale: regenerate it with 'ninja docs-options'"
  exit 1
fi

# The agent reads .env from its working directory and every option from the environment:
# run it with neither so that the listing shows the declared defaults.
(cd "$work" && env -i PATH=/usr/bin:/bin "$agent" --help 2>"$work/help.txt" >/dev/null)
awk '/^```text$/ { on = 1; next } /^```$/ { on = 0 } on' "$doc" >"$work/doc-help.txt"
if ! diff -u "$work/doc-help.txt" "$work/help.txt"; then
  echo "the --help section of docs/options.md differs from tarnwick-agent --help"
  exit 1
fi
