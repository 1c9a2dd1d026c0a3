#!/usr/bin/env bash
# Installs the page audits' npm packages (package-lock.json, pinned) into DIR, with
# npm's cache beside them; nothing happens when DIR already holds this very lock.
# Usage: npm_install.sh SOURCE_DIR DIR
set -euo pipefail
source_dir=$1
dir=$2
if ! command -v npm >/dev/null; then
  echo "npm_install: no npm on PATH: install nodejs and npm (scripts/setup.sh)" >&2
  exit 1
fi
mkdir -p "$dir"
if cmp -s "$source_dir/package-lock.json" "$dir/node_modules/.tavo-installed-lock"; then
  echo "npm_install: $dir is up to date"
  exit 0
fi
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$dir/"
cd "$dir"
npm ci --no-audit --no-fund --prefer-offline --cache "$dir/.npm-cache" --loglevel=error
cp package-lock.json node_modules/.tavo-installed-lock
echo "npm_install: installed $(node -p 'Object.entries(require("./package.json").dependencies).map(e => e.join("@")).join(", ")')"
