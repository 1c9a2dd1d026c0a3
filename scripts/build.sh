#!/usr/bin/env bash
# Set-up and a build of the library, tools and tests into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"
echo "built: $(ls build/src/libtavo.so*)"
