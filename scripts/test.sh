#!/usr/bin/env bash
# Set-up, then every check: warnings-as-errors builds in both HIDAPI link modes with
# all tests, the tests under ASan+UBSan, under valgrind and (the threads test) under
# TSan, a minute of fuzzing per target, the Debian packages, and the formatting.
# TAVO_QUICK=1 stops after the first build's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
root=${TAVO_BUILD_DIR:-build/ci}
step() { echo; echo "== $*"; }
configure_build() {  # dir, cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTAVO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

step "build and test (HIDAPI bound privately)"
configure_build "$root/static" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_BUILD_STATIC=ON
ctest --test-dir "$root/static" --output-on-failure -j "$jobs" -LE vm-debian
[[ -n "${TAVO_QUICK:-}" ]] && exit 0

step "benchmark, one brief run (times are not judged; transfers and allocations are)"
"$root/static/bench/tavo_bench" --benchmark_min_time=0.001 --benchmark_repetitions=1 | tail -14
bash bench/instructions.sh "$root/static"

step "build and test (HIDAPI linked shared)"
configure_build "$root/shared" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_HIDAPI_LINK=shared
ctest --test-dir "$root/shared" --output-on-failure -j "$jobs" -LE "e2e|kstars|network|vm-debian"

step "all tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_build "$root/asan" -DCMAKE_BUILD_TYPE=Debug -DTAVO_HARDEN=OFF -DTAVO_SANITIZE=address,undefined
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$root/asan" --output-on-failure -j "$jobs" -LE "kstars|vm-debian"

step "all tests under valgrind memcheck"
configure_build "$root/valgrind" -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=valgrind;--quiet;--error-exitcode=99;--leak-check=full;--errors-for-leak-kinds=definite,indirect;--show-leak-kinds=definite,indirect;--track-origins=yes;--suppressions=$PWD/tests/valgrind.supp"
ctest --test-dir "$root/valgrind" --output-on-failure -j "$jobs" -LE "kstars|vm-debian"

step "threads under ThreadSanitizer"
cmake -S . -B "$root/tsan" -G Ninja -DTAVO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVO_HARDEN=OFF -DTAVO_SANITIZE=thread -DTAVO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$root/tsan" -j "$jobs" --target tavo_sim_tests tavo_session_tests
TSAN_OPTIONS=halt_on_error=1 "$root/tsan/tests/tavo_sim_tests"
TSAN_OPTIONS=halt_on_error=1 "$root/tsan/tests/session/tavo_session_tests"

step "fuzzing, a minute per target"
TAVO_FUZZ_BUILD_DIR="$root/fuzz" bash scripts/fuzz.sh "${TAVO_FUZZ_SECONDS:-60}"

step "Debian packages: built in Debian 12 and 13 chroots, lintian, autopkgtest, piuparts, a booted Debian 12"
mkdir -p build
bash scripts/package.sh --dist trixie >build/package-trixie.log 2>&1 &  # (meanwhile)
trixie=$!
bash scripts/package.sh --dist bookworm
ctest --test-dir "$root/static" --output-on-failure -L vm-debian
trixie_status=0
wait "$trixie" || trixie_status=$?
cat build/package-trixie.log
((trixie_status == 0)) || { echo "package.sh --dist trixie failed"; exit 1; }

step "Windows: cross-built with MinGW-w64, tests under Wine"
bash scripts/windows.sh --test

step "formatting"
git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

echo
echo "test.sh: all passed"
