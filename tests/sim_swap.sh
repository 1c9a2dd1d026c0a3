#!/usr/bin/env bash
# An unmodified program linked to libtavo.so: no wheel on the real stack, a simulated
# wheel once the folder of the shared simulated library is on LD_LIBRARY_PATH.
#   sim_swap.sh PROGRAM SIM_FOLDER
set -euo pipefail
program=$1 folder=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
# LD_LIBRARY_PATH only wins over RUNPATH, not over an old-style RPATH.
! readelf -dW "$program" | grep -q '(RPATH)' || fail "$program has an RPATH, which LD_LIBRARY_PATH cannot override"
[[ -e "$folder/libtavo.so.1" ]] || fail "no libtavo.so.1 in $folder"
real=$(env -u LD_LIBRARY_PATH "$program")
sim=$(env -u TAVO_SIM LD_LIBRARY_PATH="$folder" "$program")   # a default wheel, which travels
none=$(LD_LIBRARY_PATH="$folder" TAVO_SIM= "$program")
echo "real stack: '$real'; simulated: '$sim'; simulated with no wheel: '$none'"
[[ "$real" == "no wheel" ]] || fail "on the real stack the example printed '$real'"
[[ "$sim" == "at 3" ]] || fail "on simulated wheels the example printed '$sim'"
[[ "$none" == "no wheel" ]] || fail "with TAVO_SIM empty the example printed '$none'"
