#!/usr/bin/env bash
# The container image's runtime stage provides every shared library the executables load.
# Each library an executable names directly (ELF NEEDED) must come from a package listed in
# the Dockerfile's RUNTIME_PACKAGES (or libc6, which every image has); every library loaded
# indirectly must come from a listed package or from one of their installed dependencies.
# Sanitizer runtimes of instrumented test builds are skipped.
# Usage: runtime_libraries_test.sh DOCKERFILE BINARY...
set -euo pipefail
dockerfile=$1
shift
for tool in ldd readelf dpkg dpkg-query; do
  command -v "$tool" >/dev/null || { echo "$tool not available"; exit 77; }
done

# The package list of the runtime stage: the ARG line and its continuation lines.
listed=$(awk '
  /^ARG RUNTIME_PACKAGES=/ { on = 1 }
  on { line = $0; cont = sub(/\\$/, "", line); printf "%s ", line; if (!cont) on = 0 }
' "$dockerfile" | sed -e 's/^ARG RUNTIME_PACKAGES=//' -e 's/"//g')
[ -n "$listed" ] || { echo "no ARG RUNTIME_PACKAGES in $dockerfile"; exit 1; }
declare -A direct_ok=([libc6]=1)
for p in $listed; do direct_ok[$p]=1; done

# Installed dependency closure of the listed packages, from one query of dpkg's database.
declare -A depends_of=()
while IFS=$'\t' read -r pkg deps; do
  depends_of[$pkg]=$deps
done < <(dpkg-query -W -f='${Package}\t${Depends},${Pre-Depends}\n')
declare -A closure=()
queue=("${!direct_ok[@]}")
while [ ${#queue[@]} -gt 0 ]; do
  p=${queue[0]}
  queue=("${queue[@]:1}")
  [ -z "${closure[$p]:-}" ] || continue
  closure[$p]=1
  for d in $(tr ',|' '\n\n' <<<"${depends_of[$p]:-}" | sed -e 's/(.*)//' -e 's/:any//' -e 's/ //g'); do
    [ -z "${closure[$d]:-}" ] && queue+=("$d")
  done
done

# Every library the executables load, then the owning package of each, with one dpkg -S
# over all spellings of the paths (merged /usr: /lib and /usr/lib are the same folder, and
# dpkg knows each file under one of them).
declare -a entries=()
declare -A candidates=()
for bin in "$@"; do
  needed=" $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ') "
  while read -r name arrow path _; do
    [ "$arrow" = "=>" ] || continue
    case $name in libasan.* | libubsan.* | liblsan.* | libtsan.*) continue ;; esac
    direct=0
    [[ "$needed" == *" $name "* ]] && direct=1
    entries+=("$(basename "$bin")|$name|$path|$direct")
    [ "$path" = "not" ] && continue
    for alt in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
      candidates[$alt]=1
    done
  done < <(ldd "$bin")
done
declare -A owner_of=()
while IFS= read -r line; do
  case $line in diversion*) continue ;; esac
  owner_of[${line##*: }]=$(cut -d: -f1 <<<"${line%%: /*}" | cut -d, -f1)
done < <(dpkg -S "${!candidates[@]}" 2>/dev/null || true)
owner() {
  local path=$1 alt
  for alt in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
    if [ -n "${owner_of[$alt]:-}" ]; then
      echo "${owner_of[$alt]}"
      return 0
    fi
  done
  return 1
}

fail=0
for entry in "${entries[@]}"; do
  IFS='|' read -r bin name path direct <<<"$entry"
  if [ "$path" = "not" ]; then
    echo "$bin: $name not found"
    fail=1
    continue
  fi
  if ! pkg=$(owner "$path"); then
    echo "$bin: $path belongs to no package"
    fail=1
    continue
  fi
  if [ "$direct" = 1 ]; then
    if [ -z "${direct_ok[$pkg]:-}" ]; then
      echo "$bin: $name ($pkg) is linked directly but not in RUNTIME_PACKAGES"
      fail=1
    fi
  elif [ -z "${closure[$pkg]:-}" ]; then
    echo "$bin: $name ($pkg) comes from no runtime package or its dependencies"
    fail=1
  fi
done
echo "checked ${#entries[@]} libraries"
exit $fail
