#!/usr/bin/env bash
# The README's "on simulated wheels, from the build tree" commands, as written, from the
# source folder: the tool's and Python's must print slot 3; each server (indiserver,
# tavo-alpaca) is started, the section's "then" commands are sent to it, and the wheel
# must reach the slot they ask for. In a network namespace of the test's own, so that the
# servers' default ports are free; HOME and the runtime and settings folders are its own.
#   readme_sim_test.sh SOURCE [BUILD]    BUILD: where the README's build/ is (default:
#                                        SOURCE/build)
set -euo pipefail
source=$(realpath "$1")
build=$(realpath "${2:-$source/build}")
fail() { echo "FAIL: $*" >&2; exit 1; }

if [[ ${TAVO_README_INNER:-} != 1 ]]; then
  ns=(unshare --net)
  [[ $(id -u) == 0 ]] || ns=(unshare --user --map-root-user --net)
  "${ns[@]}" true 2>/dev/null || { echo "SKIP: no network namespace here"; exit 77; }
  TAVO_README_INNER=1 exec "${ns[@]}" bash "$0" "$@"
fi
# Loopback up, with what any machine with Python has (no iproute2 needed).
python3 -c 'import fcntl, socket, struct
fcntl.ioctl(socket.socket(), 0x8914, struct.pack("16sH22x", b"lo", 0x41))'  # SIOCSIFFLAGS: UP|RUNNING

work=$(mktemp -d)
pids=()
# Each server runs in a process group of its own (its subshell, the server and what the
# server starts), ended as a whole.
cleanup() {
  for pid in "${pids[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset TAVO_SIM TAVO_SIM_STATE TAVO_LIBRARY LD_LIBRARY_PATH PYTHONPATH

# The README's blocks as "section<TAB>kind<TAB>line": kind "sim" for the line after
# "# on simulated wheels, from the build tree", "then" for each line after "# then".
commands=$(awk '
  /^## / { section = substr($0, 4); next }
  /^```sh/ { inside = 1; kind = ""; next }
  inside && /^```/ { inside = 0; next }
  inside && /^# on simulated wheels, from the build tree/ { kind = "sim"; next }
  inside && /^# then/ { kind = "then"; next }
  inside && /^#/ { kind = ""; next }
  inside && kind != "" && NF { print section "\t" kind "\t" $0; if (kind == "sim") kind = "" }
' "$source/README.md")
lines() { awk -F'\t' -v s="$1" -v k="$2" '$1 == s && $2 == k { print $3 }' <<<"$commands"; }
# A line as typed in the source folder, build/ being this test's build folder.
run_line() { (cd "$source" && eval "${1//build\//$build/}"); }
# until COMMAND succeeds (bounded; the server PID still running)
until_ok() {
  local deadline=$((SECONDS + 30))
  until eval "$1" >/dev/null 2>&1; do
    kill -0 "$2" 2>/dev/null || fail "the server stopped: $(tail -3 "$work/server.log")"
    ((SECONDS < deadline)) || fail "not within 30 s: $1"
    sleep 0.1
  done
}
# start SECTION READY: the section's server in the background, until READY succeeds.
start() {
  local line
  line=$(lines "$1" sim)
  echo "\$ $line &"
  set -m
  run_line "$line" >"$work/server.log" 2>&1 &
  server=$!
  set +m
  pids+=("$server")
  until_ok "$2" "$server"
  while IFS= read -r line; do
    echo "\$ $line"
    run_line "$line" || fail "'$line' failed"
  done < <(lines "$1" "then")
}

sections=(
  "The command-line tool"
  "Python"
  "KStars/Ekos and other INDI clients"
  "Over the network: ASCOM Alpaca and the web page"
)
for s in "${sections[@]}"; do
  [[ $(lines "$s" sim | wc -l) == 1 ]] || fail "'$s' has no single simulated-wheel command"
done

# The guides open with the same commands as their README sections.
while IFS='|' read -r guide section; do
  block=$(awk '/^```sh/ { inside = 1; next } inside && /^```/ { exit } inside' "$source/docs/$guide")
  grep -qxF -- "$(lines "$section" sim)" <<<"$block" ||
    fail "docs/$guide's first block has not the README's '$section' command"
done <<'TABLE'
python.md|Python
indi.md|KStars/Ekos and other INDI clients
alpaca.md|Over the network: ASCOM Alpaca and the web page
TABLE

for s in "${sections[@]:0:2}"; do
  line=$(lines "$s" sim)
  echo "\$ $line"
  out=$(run_line "$line" 2>&1) || fail "'$line' failed: $out"
  echo "$out"
  grep -Eq '^at 3( |$)' <<<"$out" || fail "'$line' did not print 'at 3'"
done
[[ $out != *$'\n'* ]] || fail "Python printed more than its line: $out"
# (The tool's status after the move, from a second process: the wheel stayed at 3.)
line=$(lines "${sections[0]}" sim)
grep -q '^position 3 ' <<<"$(run_line "$line")" || fail "the tool's status after the move is not slot 3"

prop() { indi_getprop -t 2 -1 "$@"; }
start "${sections[2]}" "prop 'TAVO Wheel.CONNECTION.CONNECT'"
until_ok "[[ \$(prop 'TAVO Wheel.FILTER_SLOT.FILTER_SLOT_VALUE') == 3 && \$(prop 'TAVO Wheel.FILTER_SLOT._STATE') == Ok ]]" "$server"
echo "INDI: the wheel is at 3"
kill -- -"$server"

api=http://127.0.0.1:11111/api/v1/filterwheel/0
start "${sections[3]}" "curl -sf http://127.0.0.1:11111/management/apiversions"
echo
until_ok "curl -sf $api/position | grep -Eq '\"Value\":3[,}]'" "$server"
echo "Alpaca: the wheel is at 3"
