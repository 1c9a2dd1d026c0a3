#!/usr/bin/env bash
# tavo-vwheel's refusals, on a machine without the uhid device: each is one clear
# line on stderr with its exit code.
set -uo pipefail
vwheel=$1
failed=0
expect() {  # exit-code message args...
  local code=$1 message=$2
  shift 2
  local err
  err=$("$vwheel" "$@" 2>&1 >/dev/null)
  local got=$?
  if [[ $got -ne $code || "$err" != "$message" ]]; then
    echo "FAIL: tavo-vwheel $*: exit $got, '$err'; expected exit $code, '$message'"
    failed=1
  fi
}
expect 1 "tavo-vwheel: cannot open /nonexistent/uhid for writing: No such file or directory (is the uhid module loaded, and may this user write to it?)" \
  --uhid /nonexistent/uhid --wheel serial=W1
expect 2 "tavo-vwheel: --wheel: wheel 2: 'travel=fast' expects milliseconds from 0 to 60000" \
  --uhid /nonexistent/uhid --wheel serial=W1 --wheel travel=fast
expect 2 "tavo-vwheel: a virtual wheel needs a serial number (no-serial is refused)" --uhid /nonexistent/uhid --wheel no-serial
expect 1 "tavo-vwheel: control socket /nonexistent/dir/control.sock: No such file or directory" \
  --uhid /nonexistent/uhid --control /nonexistent/dir/control.sock --wheel serial=W1
expect 1 "tavo-vwheel: control socket /nonexistent/dir/control.sock: No such file or directory" \
  --control /nonexistent/dir/control.sock --send list
# Usage errors: one line naming the fault, exit status 2, as every program; --version.
expect 2 "tavo-vwheel: The following argument was not expected: --frob; see tavo-vwheel --help" --frob
expect 2 "tavo-vwheel: The following argument was not expected: extra; see tavo-vwheel --help" --wheel serial=W1 -- extra
expect 2 "tavo-vwheel: --uhid: 1 required TEXT missing; see tavo-vwheel --help" --uhid
version=$("$vwheel" --version)
[[ $version =~ ^tavo-vwheel\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "FAIL: tavo-vwheel --version printed '$version'"; failed=1; }
# A run that stopped early leaves no control socket behind.
socket_dir=$(mktemp -d)
expect 1 "tavo-vwheel: cannot open /nonexistent/uhid for writing: No such file or directory (is the uhid module loaded, and may this user write to it?)" \
  --uhid /nonexistent/uhid --control "$socket_dir/control.sock" --wheel serial=W1
if [[ -e "$socket_dir/control.sock" ]]; then echo "FAIL: the control socket was left behind"; failed=1; fi
rmdir "$socket_dir"
exit $failed
