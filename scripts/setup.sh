#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any is missing. Needs root (or sudo).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libhidapi-dev libudev-dev
  libgtest-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev
  clang clang-format libclang-rt-dev valgrind
  indi-bin libindi-dev
  libcpp-httplib-dev wrk
  libboost1.81-dev
  python3-pytest mypy python3-setuptools python3-pip python3-wheel
  python3-venv
  libutfcpp-dev scdoc mandoc lintian curl git
  chromium chromium-driver python3-selenium
  debootstrap piuparts autopkgtest apt-utils qemu-system-x86 e2fsprogs
  qemu-user-static qemu-system-arm
  nftables vde-switch vde-wirefilter iproute2
  kstars xvfb xdotool imagemagick dbus-x11 qdbus-qt5 x11-utils sqlite3
)

# Node.js and npm for the browser audits: Debian's, unless the machine has a Node.js of
# its own (whose npm is inside it, and conflicts with Debian's npm).
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
