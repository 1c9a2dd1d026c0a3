#!/usr/bin/env bash
# Builds the Debian packages from the source package in debian/, in a clean chroot of
# the release (debootstrap --variant=buildd, cached under build/chroot), so that the
# Build-Depends are proven; writes them with a local apt repository to build/deb/DIST;
# runs lintian --pedantic on the .changes (every package processed, no error, and no
# warning or informational tag that docs/packaging.md's table does not list with its
# reason), the autopkgtests in a fresh copy of the chroot, and piuparts on each package
# and on all together. It also builds the next Debian revision
# (build/deb/DIST-next, and for arm64 DIST-arm64-next), which the booted test
# (ctest -L vm-debian) installs as an upgrade.
#   scripts/package.sh [--dist bookworm|trixie] [--arch arm64|armhf] [--prepare] [--nocheck]
#                      [--build-only | --checks-only]                         (as root)
# --arch cross-builds for that architecture (the Raspberry Pi's) in the same chroot with
# the architecture added, into build/deb/DIST-ARCH, and checks it with lintian. Its
# build-time tests run under qemu-user-static through binfmt_misc (registered when absent,
# and left as found): arm64's all of them, in a chroot of arm64 with its own indiserver,
# Python and compiler (build/chroot/DIST-arm64.test); armhf's in the build chroot
# (DEB_BUILD_OPTIONS=crossbuildcanrunhostbinaries), less those that need its Python.
# --prepare makes the chroots only (steps 1 and 2: what is downloaded), for a later run.
# --nocheck builds without the package's build-time tests (DEB_BUILD_OPTIONS=nocheck);
# the checks of the packages themselves (lintian, autopkgtest, piuparts) still run.
# --build-only builds (with the next revision) and writes the packages, but checks
# nothing; a later --checks-only checks them, once it has found them built from this very
# tree. (CI builds Debian 12's packages early, when its cores are otherwise idle.)
# TAVO_PACKAGE_JOBS sets the build's parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
dist=bookworm
arch=$(dpkg --print-architecture)
prepare=
build_options=
build=1 checks=1
while (($#)); do
  case $1 in
    --dist) dist=$2; shift 2 ;;
    --arch) arch=$2; shift 2 ;;
    --prepare) prepare=1; shift ;;
    --nocheck) build_options="nocheck "; shift ;;
    --build-only) checks=; shift ;;
    --checks-only) build=; shift ;;
    *) echo "usage: $0 [--dist bookworm|trixie] [--arch arm64|armhf] [--prepare] [--nocheck] [--build-only | --checks-only]" >&2
       exit 2 ;;
  esac
done
[[ -n $build || -n $checks ]] || { echo "package.sh: --build-only and --checks-only exclude each other" >&2; exit 2; }
case $dist in bookworm | trixie) ;; *) echo "package.sh: unknown release $dist" >&2; exit 2 ;; esac
native=$(dpkg --print-architecture)
cross=
if [[ $arch != "$native" ]]; then
  case $arch in arm64 | armhf) cross=1 ;; *) echo "package.sh: unknown architecture $arch" >&2; exit 2 ;; esac
fi
[[ $(id -u) -eq 0 ]] || { echo "package.sh: needs root (debootstrap, chroot)" >&2; exit 1; }
bash scripts/setup.sh

fail() { echo "FAIL: $*" >&2; exit 1; }
started=$(date +%s)
timing() { printf '  %-28s %4ds\n' "$1" $(($(date +%s) - $2)) | tee -a "$out/times.txt"; }
jobs=${TAVO_PACKAGE_JOBS:-$(nproc)}
cache=$source/build/chroot
out=$source/build/deb/$dist${cross:+-$arch}
mkdir -p "$cache" "$source/build/deb"
if [[ -n $build && -z $prepare ]]; then
  rm -rf "$out" "$out-next"
  mkdir -p "$out"
  : >"$out/times.txt"
fi
mkdir -p "$out"
log=$out/logs
mkdir -p "$log"
# Background work: `start_job NAME COMMAND...` runs COMMAND in the background, its exit
# status written to a file when it ends, and sets job_pid; `job_status NAME PID` waits
# for it and returns that status. (Not `wait PID` alone: on a busy machine the PID of a job
# that ended long before is soon reused, and bash forgets the job.)
status_dir=$log/.status
rm -rf "$status_dir"
mkdir -p "$status_dir"
start_job() {
  local name=$1
  shift
  { trap 'echo $? >"$status_dir/'"$name"'"' EXIT; "$@"; } &
  job_pid=$!
}
job_status() {
  wait "$2" 2>/dev/null || true
  [[ -s $status_dir/$1 ]] || return 1
  return "$(<"$status_dir/$1")"
}
# piuparts' chroots of this release; what an interrupted run left there goes, its mounts
# first. (A cross build runs no piuparts, and may run beside the release's own build.)
piuparts_tmp=$cache/$dist.piuparts
for dir in "$piuparts_tmp"/tmp*; do
  [[ -d $dir && -z $cross ]] || continue
  grep -o " $dir/[^ ]*" /proc/mounts | sort -r | xargs -r -n1 umount -l
  rm -rf --one-file-system "$dir"
done
mkdir -p "$piuparts_tmp"

# The machine's mirror; in_root and in_root_offline, which run commands in a chroot.
source scripts/chroot.sh
trap emulate_stop EXIT

apt_in() {  # ROOT PACKAGES...
  local root=$1
  shift
  in_root "$root" apt-get -q -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "$@"
}

# 1. The release's buildd chroot, once (build/chroot/DIST.base); meanwhile a minbase one
# (as piuparts makes its own), kept as the tarball piuparts starts from.
debootstrap_to() {  # VARIANT DIR LOG (one run at a time makes DIR: the others wait for it)
  exec {lock}>"$2.lock"
  flock "$lock"
  debootstrap_locked "$@"
  local status=$?
  exec {lock}>&-
  return $status
}
debootstrap_locked() {
  [[ -e "$2/.complete" ]] && return 0
  rm -rf --one-file-system "$2" "$2.tmp"
  debootstrap_into "$2.tmp" "$3" --variant="$1" "$dist" || { tail -20 "$3" >&2; return 1; }
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\n' "$mirror" "$dist" \
    >"$2.tmp/etc/apt/sources.list.d/debian.sources"
  rm -f "$2.tmp/etc/apt/sources.list"
  # (debootstrap writes no /etc/hosts; INDI's clients resolve localhost.)
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$2.tmp/etc/hosts"
  touch "$2.tmp/.complete"
  mv "$2.tmp" "$2"
}
piuparts_base=$cache/$dist.piuparts.tgz
make_piuparts_base() {
  [[ -s "$piuparts_base" ]] && return 0
  debootstrap_to minbase "$cache/$dist.minbase" "$log/debootstrap-minbase.log" &&
    tar -C "$cache/$dist.minbase" --exclude=./.complete -czf "$piuparts_base.tmp" . &&
    mv "$piuparts_base.tmp" "$piuparts_base" && rm -rf --one-file-system "$cache/$dist.minbase"
}
t=$(date +%s)
if [[ -n $cross ]]; then
  start_job piuparts-base true
else
  start_job piuparts-base make_piuparts_base
fi
piuparts_base_job=$job_pid
base=$cache/$dist.base
debootstrap_to buildd "$base" "$log/debootstrap.log" || fail "debootstrap $dist"
timing "chroot ($dist)" "$t"

# 2. The build chroot: the base with the Build-Depends (and lintian), made again when
# debian/control changes.
t=$(date +%s)
root=$cache/$dist.build${cross:+-$arch}
profiles=${cross:+cross}
[[ -z $cross || -z $build_options ]] || profiles+=,nocheck
stamp=$( (cat debian/control; echo "$arch $profiles") | sha256sum | cut -d' ' -f1)
if [[ "$(cat "$root/.build-deps" 2>/dev/null)" != "$stamp" ]]; then
  rm -rf --one-file-system "$root"
  cp -a "$base" "$root"
  rm -f "$root/.complete"
  mkdir -p "$root/build/deps/debian"
  cp debian/control debian/changelog "$root/build/deps/debian/"
  build_dep=(apt-get -q -o DPkg::Lock::Timeout=600 build-dep -y --no-install-recommends)
  [[ -z $cross ]] || build_dep+=(-a "$arch" -P "$profiles")
  {
    if [[ -n $cross ]]; then
      # (build-dep brings no cross compiler)
      in_root "$root" dpkg --add-architecture "$arch" && in_root "$root" apt-get -q update &&
        apt_in "$root" "crossbuild-essential-$arch"
    fi &&
      in_root "$root" apt-get -q update &&
      in_root "$root" sh -c 'cd /build/deps && "$@" ./' sh "${build_dep[@]}" &&
      apt_in "$root" lintian
  } >"$log/build-deps.log" 2>&1 || { tail -30 "$log/build-deps.log" >&2; fail "build dependencies in the $dist chroot"; }
  echo "$stamp" >"$root/.build-deps"
fi
timing "build dependencies" "$t"

# 2b. Where arm64's tests run: a minbase chroot of that architecture with what they need,
# made by debootstrap (its second stage emulated), once for the list below. (Without mypy:
# its check of the Python package is the same on every architecture, and minutes here.)
test_root=
test_packages=cmake,dpkg-dev,gcc,g++,pkgconf,man-db,libhidapi-dev,libudev-dev,indi-bin,python3,python3-pytest,python3-pip,python3-setuptools,python3-wheel,python3-venv,curl,mandoc,systemd
make_test_root() {  # DIR (one run at a time)
  exec {lock}>"$1.lock"
  flock "$lock"
  local status=0
  if [[ "$(cat "$1/.complete" 2>/dev/null)" != "$test_packages" ]]; then
    rm -rf --one-file-system "$1" "$1.tmp"
    debootstrap_into "$1.tmp" "$log/debootstrap-$arch.log" --variant=minbase --arch="$arch" --foreign \
      --include="$test_packages" "$dist" &&
      chroot "$1.tmp" /debootstrap/debootstrap --second-stage >>"$log/debootstrap-$arch.log" 2>&1 || status=$?
    if ((status == 0)); then
      printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$1.tmp/etc/hosts"
      echo "$test_packages" >"$1.tmp/.complete"
      mv "$1.tmp" "$1"
    else
      tail -20 "$log/debootstrap-$arch.log" >&2
    fi
  fi
  exec {lock}>&-
  return $status
}
if [[ $arch == arm64 && -z $build_options && -n $build ]]; then
  t=$(date +%s)
  test_root=$cache/$dist-$arch.test
  emulate_start "$arch"
  make_test_root "$test_root" || fail "the $arch chroot for the tests (log: $log/debootstrap-$arch.log)"
  timing "chroot for the tests ($arch)" "$t"
fi
if [[ -n $prepare ]]; then
  job_status piuparts-base "$piuparts_base_job" || fail "piuparts' base chroot (log: $log/debootstrap-minbase.log)"
  echo "package.sh $dist: chroots ready in ${cache#"$source"/}"
  exit 0
fi

# 3. The source package from this tree (tracked and new files, not build/), then the
# build with its tests, offline.
# Each release's build carries a version of its own, ordered so that a release upgrade
# replaces every package: 1.0.0-2~deb12u1 < 1.0.0-2~deb13u1 < 1.0.0-2 (the tree's). It is
# a local changelog entry in the chroot's copy; debian/changelog in the tree stays as it is.
tree_version=$(dpkg-parsechangelog -SVersion)
upstream=${tree_version%-*}
revision=${tree_version##*-}
case $dist in bookworm) release=12 ;; trixie) release=13 ;; esac
version=$tree_version~deb${release}u1
next_version=$upstream-$((revision + 1))~deb${release}u1
changes=tavo_${version}_$arch.changes
# with_entry VERSION TEXT <CHANGELOG: the changelog with an entry for VERSION on top, for
# this release, dated a second after the top entry (the build stays reproducible)
with_entry() {
  local changelog date
  changelog=$(cat)
  date=$(date -uR -d "@$(($(dpkg-parsechangelog -l- -STimestamp <<<"$changelog") + 1))")
  printf 'tavo (%s) %s; urgency=medium\n\n  * %s\n\n -- %s  %s\n\n%s\n' "$1" "$dist" "$2" \
    "$(dpkg-parsechangelog -l- -SMaintainer <<<"$changelog")" "$date" "$changelog"
}
sources() {  # the tree's files, NUL-separated
  git ls-files -z --cached --others --exclude-standard | grep -zv '^build/' |
    xargs -0 -I{} sh -c '[ -e "{}" ] || [ -L "{}" ] && printf "%s\0" "{}"'
}
tree_hash() { sources | xargs -0 sha256sum | sha256sum | cut -d' ' -f1; }
repository() {  # DIR: the local apt repository (its Release last, whole: the booted test
  # starts once it is there)
  (cd "$1" && apt-ftparchive packages . >Packages && apt-ftparchive release . >.Release && mv .Release Release)
}
if [[ -n $build ]]; then
  t=$(date +%s)
  sh debian/check-version
  rm -rf "$root/build/src" && mkdir -p "$root/build/src/tavo-$upstream"
  built_from=$(tree_hash)  # taken before the copy: an edit made during the build is seen as one
  sources | tar -c --null -T - | tar -x -C "$root/build/src/tavo-$upstream"
  with_entry "$version" "Built for Debian $release." <debian/changelog >"$root/build/src/tavo-$upstream/debian/changelog"
  tar -C "$root/build/src" --exclude="tavo-$upstream/debian" -cJf "$root/build/src/tavo_$upstream.orig.tar.xz" "tavo-$upstream"
  [[ -z $cross || -n $build_options ]] || emulate_start "$arch"
  # (armhf's tests in this chroot, through binfmt_misc; arm64's in its own, below)
  run_here=
  [[ -z $cross || -n $test_root ]] || run_here="crossbuildcanrunhostbinaries "
  in_root_offline "$root" sh -c "cd /build/src/tavo-$upstream && DEB_BUILD_OPTIONS='${build_options}${run_here}parallel=$jobs' dpkg-buildpackage -us -uc -sa ${cross:+-a $arch -P$profiles}" \
    >"$log/build.log" 2>&1 || { tail -60 "$log/build.log" >&2; fail "dpkg-buildpackage in the $dist chroot (log: $log/build.log)"; }
  [[ -n $test_root ]] || emulate_stop
  (cd "$root/build/src" && cp -- $(awk '/^Files:/ { f = 1; next } /^[^ ]/ { f = 0 } f { print $5 }' "$changes") "$changes" "$out/")
  if [[ -n $build_options ]]; then
    echo "  package build: without its build-time tests (--nocheck)"
  else
    grep -E '^(package build:|[0-9]+% tests passed|Total Test time)' "$log/build.log" | sed 's/^/  /' ||
      fail "the $dist package build printed no test summary (log: $log/build.log)"
  fi
  timing "build and tests" "$t"
  if [[ -n $test_root ]]; then
    # (a copy: the next revision is built in this tree, without its tests, meanwhile)
    rm -rf --one-file-system "$test_root/build" && mkdir -p "$test_root/build/src"
    cp -a "$root/build/src/tavo-$upstream" "$test_root/build/src/"
  fi
  # 4. The local apt repository beside the packages.
  repository "$out"
  echo "$built_from" >"$out/tree.sha256"
else
  # (packages of an earlier --build-only: of this tree, or none)
  [[ -s "$out/Release" && -s "$out/tree.sha256" && -s "$root/build/src/$changes" ]] ||
    fail "no packages of version $version in ${out#"$source"/}: run package.sh --dist $dist --build-only first"
  [[ "$(tree_hash)" == "$(cat "$out/tree.sha256")" ]] ||
    fail "the packages in ${out#"$source"/} were built from another tree: build them again"
fi

declare -A deb
for f in "$out"/*.deb; do deb[$(dpkg-deb -f "$f" Package)]=$f; done
echo "packages (version $version):"
for p in "${!deb[@]}"; do echo "  ${deb[$p]#"$source"/}: $(dpkg-deb -f "${deb[$p]}" Depends)"; done | sort
for p in libtavo-common libtavo1 libtavo-dev tavo-tools indi-tavo tavo-alpaca python3-tavo; do
  [[ -n "${deb[$p]:-}" ]] || fail "package $p was not built"
done
ls "$out"/*-dbgsym_*.deb >/dev/null 2>&1 || fail "no -dbgsym package was built"

# 5. In parallel: lintian, the autopkgtests, piuparts, and the next revision (each of
# them as --build-only and --checks-only ask).
t=$(date +%s)
pids=() names=()
background() {  # NAME COMMAND...
  names+=("$1")
  start_job "$1" "${@:2}" >"$log/$1.log" 2>&1
  pids+=("$job_pid")
}

# lintian on the .changes, its report in JSON: that names every file lintian processed,
# with its tags or none, so that a lintian that ran on nothing, or on only some of the
# upload, is told from a clean run. With --fail-on none its status says only whether it
# ran (1: an error of its own, 2: e.g. a file it could not read). scripts/lintian_report.py
# judges the report (every package processed, no error, only the tags of
# docs/packaging.md's table) and writes it as lintian's text, lintian.txt.
run_lintian() {
  local status=0
  in_root "$root" sh -c "cd /build/src && lintian --pedantic -I --fail-on none --exp-output format=json $changes" \
    >"$out/lintian.json" || status=$?
  ((status == 0)) || { echo "lintian did not run (status $status)"; return 1; }
  python3 scripts/lintian_report.py "$out/lintian.json" "$root/build/src/$changes" docs/packaging.md | tee "$out/lintian.txt"
}

run_autopkgtest() {
  local test_root=$cache/$dist.autopkgtest
  rm -rf --one-file-system "$test_root"
  cp -a "$base" "$test_root"
  mkdir -p "$test_root/build"
  cp "$out"/* "$test_root/build/" 2>/dev/null || true
  in_root "$test_root" apt-get -q update >/dev/null &&
    apt_in "$test_root" autopkgtest >/dev/null &&
    in_root "$test_root" autopkgtest "/build/$changes" -- null
  local status=$?
  rm -rf --one-file-system "$test_root"
  return $status
}

# piuparts NAME PACKAGES...: install, remove and purge in a fresh chroot, dependencies
# from the release and from a copy of the local repository of this run's own. (piuparts
# ends every process that holds a file under its chroot, bind mounts included: no other
# job may write into the folder it mounts.) Debian 12's piuparts on a Debian 13 chroot
# finds debconf's own /var/cache/debconf/tmp.ci after any purge, of any package.
run_piuparts() {
  local repo=$cache/piuparts-$dist-$1 status=0
  shift
  rm -rf "$repo" && mkdir -p "$repo"
  cp "$out"/*.deb "$repo/" && rm -f "$repo"/*-dbgsym_*.deb && repository "$repo"
  piuparts -d "$dist" -m "$mirror" -b "$piuparts_base" --bindmount="$repo" \
    --extra-repo="deb [trusted=yes] file://$repo ./" --tmpdir="$piuparts_tmp" \
    --ignore=/var/cache/debconf/tmp.ci/ "$@" || status=$?
  rm -rf "$repo"
  return $status
}

# The next Debian revision of the same source, built from the same tree without its
# tests and its -dbgsym packages (the build is incremental; only the booted test installs
# it).
run_next_revision() {
  local src=/build/src/tavo-$upstream status=0
  cp "$root$src/debian/changelog" "$root/build/changelog.released"
  with_entry "$next_version" "Rebuilt, to test upgrades." <"$root/build/changelog.released" >"$root$src/debian/changelog"
  in_root_offline "$root" sh -c "cd $src &&
    rm -rf debian/.debhelper debian/debhelper-build-stamp debian/*.debhelper.log debian/*.substvars &&
    DEB_BUILD_OPTIONS='nocheck noautodbgsym parallel=$jobs' dpkg-buildpackage -us -uc -b -nc ${cross:+-a $arch -Pcross,nocheck}" || status=$?
  cp "$root/build/changelog.released" "$root$src/debian/changelog"
  ((status == 0)) || return 1
  mkdir -p "$out-next"
  cp "$root/build/src"/*_"$next_version"_*.deb "$out-next/"
  repository "$out-next"
}

# The cross build's tests in the chroot of its architecture, every one that the package
# build runs natively.
# (Less three checks of files that are the same on every architecture, the manual pages,
# the lintian report's reader and the Python package's build and installation by pip,
# which emulated take minutes and check nothing of the architecture's: the native build
# runs them.)
foreign_left_out='^(packaging\.man_pages|packaging\.lintian_report|python\.packaging)$'
run_foreign_tests() {
  in_root_offline "$test_root" sh -c "cd /build/src/tavo-$upstream &&
    sh debian/run-tests obj-$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null) $jobs '' -E '$foreign_left_out'"
}

job_status piuparts-base "$piuparts_base_job" || fail "piuparts' base chroot (log: $log/debootstrap-minbase.log)"
if [[ -n $checks && -n $cross ]]; then
  # (the autopkgtests and piuparts install and run the packages: on this machine's
  # architecture only; the booted test runs them)
  background lintian run_lintian
elif [[ -n $checks ]]; then
  background lintian run_lintian
  background autopkgtest run_autopkgtest
  for p in libtavo-common libtavo1 libtavo-dev tavo-tools indi-tavo tavo-alpaca python3-tavo; do
    background "piuparts-$p" run_piuparts "$p" "${deb[$p]}"
  done
  background piuparts-all run_piuparts all "${deb[libtavo-common]}" "${deb[libtavo1]}" "${deb[libtavo-dev]}" "${deb[tavo-tools]}" \
    "${deb[indi-tavo]}" "${deb[tavo-alpaca]}" "${deb[python3-tavo]}"
fi
# (of the foreign architectures, arm64 alone is booted)
[[ -n $build && ( -z $cross || $arch == arm64 ) ]] && background next-revision run_next_revision
[[ -z $test_root ]] || background "tests-$arch" run_foreign_tests

failed=()
for i in "${!pids[@]}"; do
  if job_status "${names[$i]}" "${pids[$i]}"; then
    echo "  ${names[$i]}: passed"
  else
    failed+=("${names[$i]}")
    echo "  ${names[$i]}: FAILED (log: $log/${names[$i]}.log)"
    tail -40 "$log/${names[$i]}.log" | sed 's/^/    /'
  fi
done
if [[ -n $test_root ]]; then
  grep -E '^([0-9]+% tests passed|Total Test time)' "$log/tests-$arch.log" | sed "s/^/  tests in the $arch chroot: /" || true
  # (ctest counts a test that skipped itself as passed: each is named)
  grep -E '^[[:space:]]+[0-9]+ - .* \((Not Run|Skipped)\)$' "$log/tests-$arch.log" |
    sed -E "s/^[[:space:]]+/  tests in the $arch chroot: skipped: /" || true
fi
if [[ -n $checks ]]; then
  [[ -n $cross ]] || sed -n '/@@@@ summary/,$p' "$log/autopkgtest.log" | grep -E '^[a-z-]+ +(PASS|FAIL|SKIP)' | sed 's/^/  autopkgtest /' || true
  timing "lintian, autopkgtest, piuparts" "$t"
else
  timing "next revision" "$t"
fi
((${#failed[@]} == 0)) || fail "${failed[*]}"
timing "package.sh $dist in all" "$started"
if [[ -z $checks ]]; then
  echo "package.sh $dist: built, not checked (--build-only); packages and repository in ${out#"$source"/}"
else
  echo "package.sh $dist: all passed; packages and repository in ${out#"$source"/}"
fi
