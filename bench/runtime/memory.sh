# Sourced by the memory benchmarks: what a process keeps, read from /proc.
# `uss PID`: private memory (Private_Clean + Private_Dirty) in KiB.
# `anonymous PID`: the anonymous part of it (heap, stacks) in KiB: what the process
#   allocated, whoever else maps the same binary and libraries.
# `hwm PID`: peak resident memory in KiB.
# `rested PID`: USS after $rest seconds, the least of three samples a second apart (a
#   periodic pass that happens to run at the mark is work, not what the agent keeps).
# `mib KIB`: KiB as MiB with one decimal.
uss() { awk '/^Private_(Clean|Dirty):/ {t += $2} END {print t}' "/proc/$1/smaps_rollup"; }
anonymous() { awk '/^Anonymous:/ {print $2}' "/proc/$1/smaps_rollup"; }
hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
mib() { python3 -c "print(f'{$1 / 1024:.1f}')"; }
rested() {
  sleep "$rest"
  local least u
  least=$(uss "$1")
  for _ in 1 2; do
    sleep 1
    u=$(uss "$1")
    ((u < least)) && least=$u
  done
  echo "$least"
}
