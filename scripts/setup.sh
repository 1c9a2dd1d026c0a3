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
  python3-pytest mypy python3-setuptools python3-pip python3-wheel
  libutfcpp-dev scdoc mandoc lintian curl git
  chromium chromium-driver python3-selenium
  kstars xvfb xdotool imagemagick dbus-x11 qdbus-qt5 x11-utils sqlite3
)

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
