#!/usr/bin/env bash
# Set-up, a warnings-as-errors build, and every test. Usable on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
build=${TAVO_BUILD_DIR:-build/ci}

echo "== build and test (HIDAPI bound privately)"
cmake -S . -B "$build" -G Ninja -DTAVO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

echo "== build and test (HIDAPI linked shared)"
cmake -S . -B "$build-shared" -G Ninja -DTAVO_WERROR=ON -DTAVO_HIDAPI_LINK=shared
cmake --build "$build-shared" -j "$jobs"
ctest --test-dir "$build-shared" --output-on-failure -j "$jobs"

echo "== Debian package"
if [[ -n "${CI:-}" && $(id -u) -eq 0 ]]; then
  bash scripts/package.sh --install-check
else
  bash scripts/package.sh
fi

echo "== formatting"
git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

echo "test.sh: all passed"
