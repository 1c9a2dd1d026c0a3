#!/usr/bin/env bash
# Instructions per call, counted by callgrind: a figure that does not drift with
# machine load. "library" counts the instructions executed in the library's own
# files (src/), "with HID layer" those of the operation's exported functions with
# everything they call (the test HID layer and libc included). Each operation runs
# N and 2N times; the difference, divided by N, leaves out start-up and the opening
# of the handle.
#   bash bench/instructions.sh [BUILD_DIR]      (default: build; needs valgrind)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
driver="$build/bench/tavo_bench_instructions"
[[ -x "$driver" ]] || { echo "build $driver first" >&2; exit 1; }
src="$(cd "$(dirname "$0")/../src" && pwd)/"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
n=${TAVO_CALLS:-200}

annotate() {  # operation calls inclusive(yes|no)
  # (From / so that source files are named by their full paths.)
  (cd / && valgrind --tool=callgrind --callgrind-out-file="$work/out" "$driver" "$1" "$2" >/dev/null 2>&1)
  (cd / && callgrind_annotate --auto=no --threshold=100 --inclusive="$3" "$work/out")
}
library_instructions() {  # operation calls
  annotate "$1" "$2" no | awk -v src="$src" '
    index($0, src) { gsub(",", "", $1); sum += $1 } END { print sum + 0 }'
}
inclusive_instructions() {  # operation calls
  annotate "$1" "$2" yes | awk -v src="$src" -v fns="$1" '
    BEGIN { n = split(fns, f, "+") }
    index($0, src) { for (i = 1; i <= n; i++) if (index($0, ":" f[i] " [")) { gsub(",", "", $1); sum += $1 } }
    END { print sum + 0 }'
}

printf '| operation | library instructions/call | with HID layer/call |\n|---|---:|---:|\n'
for op in get_tavo_description get_tavo_status home_tavo move_tavo clear_error_tavo \
          read_wheel_names_tavo read_filter_names_tavo open_tavo+close_tavo \
          enumerate_wheels+wheels_free_enumeration exit_tavo; do
  a=$(library_instructions "$op" $n) b=$(library_instructions "$op" $((2 * n)))
  c=$(inclusive_instructions "$op" $n) d=$(inclusive_instructions "$op" $((2 * n)))
  printf '| %s | %d | %d |\n' "$op" $(((b - a) / n)) $(((d - c) / n))
done
