#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for the given
# number of seconds (default 60), all at once, starting from the corpus in
# fuzz/corpus. New inputs go to build/fuzz-work; crashes to build/fuzz-work/crash-*.
#   bash scripts/fuzz.sh            # the CI run, a minute each
#   bash scripts/fuzz.sh 1800       # a long run, half an hour each
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${TAVO_FUZZ_BUILD_DIR:-build/fuzz}
work=build/fuzz-work
# (Line tables only, -g1: all that a crash's stack trace prints.)
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTAVO_FUZZ=ON -DTAVO_BUILD_TESTS=OFF \
  -DTAVO_BUILD_TOOLS=OFF -DTAVO_HARDEN=OFF -DTAVO_WERROR=ON -DTAVO_SANITIZE=address,undefined \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_reports fuzz_operations fuzz_alpaca fuzz_alpaca_http >/dev/null

pids=()
for target in reports operations alpaca alpaca_http; do
  mkdir -p "$work/$target"
  program="$build/fuzz/fuzz_$target" corpus="fuzz/corpus/$target"
  [[ $target == alpaca ]] && program="$build/fuzz/alpaca/fuzz_alpaca" corpus=fuzz/alpaca/corpus
  [[ $target == alpaca_http ]] && program="$build/fuzz/alpaca/fuzz_alpaca_http" corpus=fuzz/alpaca/http_corpus
  # The HTTP target's inputs reach past the header (8 KiB), body (16 KiB) and buffer
  # (24 KiB) limits only when they may be that long.
  max_len=()
  [[ $target == alpaca_http ]] && max_len=(-max_len=40960)
  "$program" -max_total_time="$seconds" -print_final_stats=1 "${max_len[@]}" \
    -artifact_prefix="$work/crash-$target-" "$work/$target" "$corpus" \
    >"$work/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do wait "${pids[$i]}" || status=1; done
for target in reports operations alpaca alpaca_http; do
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$target.log" | grep -o '[0-9]*$' || echo "?")
  echo "fuzz_$target: $execs executions in ${seconds} s"
done
if ((status)); then
  tail -n 40 "$work"/*.log >&2
  echo "fuzzing found a failure; inputs in $work/crash-*" >&2
fi
exit $status
