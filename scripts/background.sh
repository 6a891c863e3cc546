# Sourced by the scripts that run the agent and the simulator in the background:
# `start_work PREFIX` makes the work folder $work and arranges that every process whose
# PID is added to `pids` is stopped, and the folder removed, on every way out.
# `free_port` prints a TCP port on 127.0.0.1 that was free a moment ago.
# `link_seed SEED DIR COUNT` fills DIR with COUNT hard links of the file SEED, named <i>.mcap
# (through copies of it, since a file takes at most 65,000 links).
# `start_simulator BUILD` starts the platform simulator of that build folder (device token t)
# on a free port, which it leaves in $sim_port.
start_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap cleanup EXIT
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start_simulator() {
  mkfifo "$work/sim.port"
  "$1/tools/platform_simulator/tarnwick-platform-simulator" --port 0 --device-token t \
    >"$work/sim.port" 2>/dev/null &
  pids+=($!)
  read -r sim_port <"$work/sim.port"
}
link_seed() {
  python3 - "$1" "$work/seedcopy" "$2" "$3" <<'PY'
import os, shutil, sys
seed, copy, d, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
os.makedirs(d, exist_ok=True)
for i in range(n):
    if i % 50000 == 0:
        src = f"{copy}.{i}"
        if not os.path.exists(src):
            shutil.copyfile(seed, src)
    os.link(src, os.path.join(d, f"{i}.mcap"))
PY
}
