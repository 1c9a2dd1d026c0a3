#!/usr/bin/env bash
# Set-up, then every check: warnings-as-errors builds in both HIDAPI link modes with
# all tests (the second under ASan+UBSan), the tests under valgrind and (the threads test)
# under TSan, a minute of fuzzing per target, the Debian packages, and the formatting.
# TAVO_QUICK=1 stops after the first build's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
root=${TAVO_BUILD_DIR:-build/ci}
step() { echo; echo "== $* [${SECONDS} s into the run]"; }
configure_build() {  # dir, cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTAVO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Meanwhile, each in a process group of its own (so that a failure below ends it,
# debootstrap and all; `set -m` gives each background job its group, and no terminal):
# - as root, the chroots of the package step (the cross builds' too) and of the booted
#   tests, which are mostly downloading while the builds below keep the cores busy;
# - Debian 12's packages (as root), built (not yet checked) once their chroot is ready, and
#   the Windows cross-build: both at the lowest priority (nice 19), so that they take only
#   the time the steps below leave the cores idle (the timed tests run alone and mostly
#   wait on wheels and links) and these do not feel them. (Not in sessions of their own:
#   with the kernel's autogroups each session is weighed as one, whatever its nice.)
# background NAME LOG COMMAND...: COMMAND in the background, output to LOG, its exit status
# written to build/jobs/NAME when it ends; `finished NAME` waits for it and returns that
# status, and `running NAME` says whether it still runs. (Not bash's `wait PID` alone: on a
# busy machine the PID of a job that ended long before is soon reused, and bash then forgets
# the job: "not a child of this shell".) Under `set -m`, each job is a process group of its
# own, ended with the script.
declare -A job_pid=()
background() {
  local name=$1 log=$2
  shift 2
  mkdir -p build/jobs
  rm -f "build/jobs/$name"
  { status=0; "$@" </dev/null >"$log" 2>&1 || status=$?; echo "$status" >"build/jobs/$name"; } &
  job_pid[$name]=$!
}
running() { [[ -n ${job_pid[$1]:-} && ! -s build/jobs/$1 ]] && kill -0 "${job_pid[$1]}" 2>/dev/null; }
finished() {
  local name=$1
  [[ -n ${job_pid[$name]:-} ]] || return 1
  wait "${job_pid[$name]}" 2>/dev/null || true
  unset "job_pid[$name]"
  [[ -s build/jobs/$name ]] || return 1 # (killed)
  return "$(<"build/jobs/$name")"
}
end_jobs() {
  local name
  for name in "${!job_pid[@]}"; do
    running "$name" && kill -- -"${job_pid[$name]}" 2>/dev/null || true
  done
}
trap end_jobs EXIT
if [[ -z "${TAVO_QUICK:-}" ]]; then
  mkdir -p build
  set -m
  if [[ $(id -u) -eq 0 ]]; then
    background prepare build/prepare.log bash -c 'bash scripts/package.sh --dist trixie --prepare &&
      bash tests/vm-debian/run.sh "$PWD" --prepare bookworm &&
      bash tests/vm-debian/run.sh "$PWD" --prepare trixie &&
      bash scripts/package.sh --dist bookworm --arch arm64 --prepare &&
      bash scripts/package.sh --dist bookworm --arch armhf --prepare &&
      bash tests/vm-debian/run.sh "$PWD" --prepare bookworm arm64'
    background early build/package-bookworm-build.log bash -c 'bash scripts/package.sh --dist bookworm --prepare &&
      exec nice -n 19 bash scripts/package.sh --dist bookworm --nocheck --build-only'
    # (and the newcomer test's fresh Debian 12, mostly downloading)
    mkdir -p "$root/static"
    background newcomer build/newcomer-base.log nice -n 19 bash tests/newcomer/run.sh "$PWD" "$root/static" --prepare
  fi
  background windows build/windows-build.log nice -n 19 bash scripts/windows.sh
  set +m
fi

# CI's own builds carry line tables only (-g1): enough for every file:line that a
# sanitizer, valgrind or a debugger prints, and a quarter less compiling than -g.
lines_only=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

step "build and test (HIDAPI bound privately)"
configure_build "$root/static" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_BUILD_STATIC=ON "${lines_only[@]}"
ctest --test-dir "$root/static" --output-on-failure -j "$jobs" -LE "vm-debian|newcomer"
[[ -n "${TAVO_QUICK:-}" ]] && exit 0

# The INDI driver on INDI 2.2.4 as well (what most Ekos users run; Debian ships 1.9.9): that
# INDI's core built once into build/ from ../shared/deps (TAVO_INDI_TARBALL), the driver
# against it, and its tests under that INDI's own indiserver and clients.
step "the INDI driver on INDI 2.2.4: ctest -L 'indi|kstars'"
indi_tarball=${TAVO_INDI_TARBALL:-../shared/deps/indi-2.2.4.tar.xz}
if [[ -f $indi_tarball ]]; then
  indi_prefix=$(bash scripts/indi2.sh "$indi_tarball" build/indi-2.2.4)
  cmake -S . -B "$root/indi2" -G Ninja -DTAVO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVO_INDI_PREFIX="$indi_prefix" "${lines_only[@]}" >/dev/null
  cmake --build "$root/indi2" -j "$jobs" --target indi_tavo_wheel tavo_sim_shared
  ctest --test-dir "$root/indi2" --output-on-failure --no-tests=error -j "$jobs" -L "indi|kstars"
else
  echo "FAILED: INDI 2.2.4's source $indi_tarball not found (set TAVO_INDI_TARBALL)"
  exit 1
fi

step "benchmark, one brief run (times are not judged; transfers and allocations are)"
"$root/static/bench/tavo_bench" --benchmark_min_time=0.001 --benchmark_repetitions=1 | tail -14
bash bench/instructions.sh "$root/static"
"$root/static/bench/tavo_bench_arrival"
/usr/bin/python3 bench/arrival_peers.py --build "$root/static" --moves 6

# The other link mode (HIDAPI shared, as distributions link it) is the sanitizers' build:
# a Debug one, whose every test runs under ASan and UBSan.
step "build and test (HIDAPI linked shared, Debug) under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_build "$root/asan" -DCMAKE_BUILD_TYPE=Debug -DTAVO_HIDAPI_LINK=shared -DTAVO_HARDEN=OFF \
  -DTAVO_SANITIZE=address,undefined "${lines_only[@]}"
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$root/asan" --output-on-failure -j "$jobs" -LE "kstars|vm-debian|newcomer"

# The first build again, its test programs started under valgrind: the emulator changes
# only how tests are started, so nothing is compiled twice. Then the build as it was, for
# the booted test below.
step "all tests under valgrind memcheck (the first build)"
valgrind="valgrind;--quiet;--error-exitcode=99;--leak-check=full;--errors-for-leak-kinds=definite,indirect;--show-leak-kinds=definite,indirect;--track-origins=yes;--suppressions=$PWD/tests/valgrind.supp"
configure_build "$root/static" "-DCMAKE_CROSSCOMPILING_EMULATOR=$valgrind"
ctest --test-dir "$root/static" --output-on-failure -j "$jobs" -LE "kstars|vm-debian|newcomer"
configure_build "$root/static" -UCMAKE_CROSSCOMPILING_EMULATOR

step "threads under ThreadSanitizer"
cmake -S . -B "$root/tsan" -G Ninja -DTAVO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVO_HARDEN=OFF -DTAVO_SANITIZE=thread -DTAVO_BUILD_TOOLS=OFF "${lines_only[@]}" >/dev/null
cmake --build "$root/tsan" -j "$jobs" --target tavo_sim_tests tavo_session_tests
TSAN_OPTIONS=halt_on_error=1 "$root/tsan/tests/tavo_sim_tests"
TSAN_OPTIONS=halt_on_error=1 "$root/tsan/tests/session/tavo_session_tests"

step "fuzzing, a minute per target"
TAVO_FUZZ_BUILD_DIR="$root/fuzz" bash scripts/fuzz.sh "${TAVO_FUZZ_SECONDS:-60}"

step "Debian packages: built in Debian 12 and 13 chroots, lintian, autopkgtest, piuparts, booted Debian 12 and 13, the release upgrade; cross-built for arm64 and armhf, arm64 booted"
mkdir -p build
package_failed=()
if [[ -n ${job_pid[prepare]:-} ]]; then
  if ! finished prepare; then
    # (the runs below make what is missing, and fail with the reason)
    echo "making the chroots in the background failed; again now:"
    tail -20 build/prepare.log
  fi
fi
# Debian 12's packages: built without their build-time tests (the first step above ran them
# all on this Debian 12; Debian 13's are run in its chroot), from now on at full priority
# if they are not written yet.
built_early=
if [[ -n ${job_pid[early]:-} ]]; then
  running early && { renice -n 0 -g "${job_pid[early]}" >/dev/null 2>&1 || true; }
  status=0
  finished early || status=$?
  built_early=1
  cat build/package-bookworm-build.log
  ((status == 0)) || package_failed+=("package.sh --dist bookworm --nocheck --build-only")
fi
# The Raspberry Pi's Debian 12 packages, cross-built for arm64 and armhf at once, with their
# tests under emulation, and lintian: beside everything below, at full priority (at nice 19
# on busy cores, the emulated tests that wait on servers would be starved past their time).
if [[ $(id -u) -eq 0 ]]; then
  set -m
  background cross build/package-cross.log bash -c 'bash scripts/package.sh --dist bookworm --arch arm64 >build/package-arm64.log 2>&1 & arm64=$!
    bash scripts/package.sh --dist bookworm --arch armhf >build/package-armhf.log 2>&1; armhf=$?
    wait $arm64; arm64=$?
    cat build/package-arm64.log build/package-armhf.log
    exit $((arm64 || armhf))'
  set +m
fi
# Then both releases' checks at once, Debian 13's package with its build. The booted
# Debian 12 needs only Debian 12's packages and their next revision: it starts as soon as
# both are written, while the other checks go on; then the booted Debian 13 and the release
# upgrade (a chroot, mostly downloading and unpacking) side by side, once Debian 13's
# packages and their next revision are written.
set -m
background trixie build/package-trixie.log bash scripts/package.sh --dist trixie
if [[ -n $built_early ]]; then
  background bookworm build/package-bookworm.log bash scripts/package.sh --dist bookworm --checks-only
else
  rm -rf build/deb/bookworm build/deb/bookworm-next
  background bookworm build/package-bookworm.log bash scripts/package.sh --dist bookworm --nocheck
fi
set +m
# vm_tests PACKAGES JOB TEST...: once the next revision of PACKAGES (bookworm, trixie,
# bookworm-arm64) is written by the job named JOB, the tests (label vm-debian) side by
# side. ctest counts a skipped test as passed: as root (CI's case, where they have all they
# need) each must have run and passed, and a skip fails the step.
vm_tests() {
  local packages=$1 job=$2 log=build/vm-debian-$1.log status=0 name
  shift 2
  while [[ ! -s build/deb/$packages-next/Release ]] && running "$job"; do sleep 2; done
  if [[ ! -s build/deb/$packages-next/Release ]]; then
    [[ $(id -u) -ne 0 ]] || { echo "not run: $*: the packages of $packages were not written"; return 1; }
    return 0
  fi
  ctest --test-dir "$root/static" --output-on-failure --no-tests=error -L vm-debian -j "$#" \
    -R "^($(IFS='|'; echo "${*//./\\.}"))\$" | tee "$log" || status=$?
  # (their own result lines: the times, what the upgrade found, or why one skipped)
  grep -h '^\(vm-debian\|release-upgrade\): ' "$root/static/Testing/Temporary/LastTest.log" 2>/dev/null || true
  for name; do
    if [[ $(id -u) -eq 0 && $status -eq 0 ]] &&
      ! grep -Eq "^[0-9]+/[0-9]+ Test +#[0-9]+: ${name//./\\.}[ .]+Passed " "$log"; then
      echo "$name did not pass as root (skipped, or not run)"
      status=1
    fi
  done
  return $status
}
vm_tests bookworm bookworm vm-debian.booted_bookworm || package_failed+=("the booted Debian 12 (ctest -L vm-debian)")
vm_tests trixie trixie vm-debian.booted_trixie vm-debian.release_upgrade ||
  package_failed+=("the booted Debian 13 or the release upgrade (ctest -L vm-debian)")
# The Raspberry Pi's: Debian 12 arm64 booted, once the cross job has written its packages.
if [[ -n ${job_pid[cross]:-} ]]; then
  vm_tests bookworm-arm64 cross vm-debian.booted_bookworm_arm64 ||
    package_failed+=("the booted Debian 12 arm64 (ctest -L vm-debian)")
fi
for dist in bookworm trixie; do
  status=0
  finished "$dist" || status=$?
  cat "build/package-$dist.log"
  ((status == 0)) || package_failed+=("package.sh --dist $dist")
done
if [[ -n ${job_pid[cross]:-} ]]; then
  status=0
  finished cross || status=$?
  cat build/package-cross.log
  ((status == 0)) || package_failed+=("package.sh --dist bookworm --arch arm64, armhf")
fi
((${#package_failed[@]} == 0)) || { echo "failed: ${package_failed[*]}"; exit 1; }

step "Windows: cross-built with MinGW-w64 (in the cores' idle time), tests under Wine"
windows_status=0
finished windows || windows_status=$?
tail -n 5 build/windows-build.log
((windows_status == 0)) || { cat build/windows-build.log; echo "failed: the Windows cross-build"; exit 1; }
bash scripts/windows.sh --test

step "a newcomer's first hour: a fresh Debian 12, the demo, the README's simulated-wheel commands"
if [[ -n ${job_pid[newcomer]:-} ]] && ! finished newcomer; then
  echo "its Debian 12 in the background failed (the test makes it again):"
  tail -5 build/newcomer-base.log
fi
ctest --test-dir "$root/static" --output-on-failure --no-tests=error -L newcomer

step "formatting"
git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

echo
echo "test.sh: all passed"
