#!/usr/bin/env bash
# debian/check-version on the tree (it must pass), then on scratch copies of the tree's
# debian/changelog and include/tavo.h with the versions of each row below: it passes when
# the changelog's upstream version (its version without epoch and Debian revision) is the
# header's, and otherwise fails naming both.
#   check_version.sh SOURCE_DIR
set -euo pipefail
source=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$source" && sh debian/check-version) || fail "the tree's debian/changelog and include/tavo.h disagree"

# changelog's version, header's version, status, what it prints (stdout on 0, stderr on 1)
cases=(
  "7.8.9-1   7.8.9  0 version 7.8.9-1 matches include/tavo.h (7.8.9)"
  "2:7.8.9-3 7.8.9  0 version 2:7.8.9-3 matches include/tavo.h (7.8.9)"
  "7.8.10-1  7.8.9  1 debian/changelog has version 7.8.10-1, include/tavo.h 7.8.9"
  "7.8.9-1   7.9.9  1 debian/changelog has version 7.8.9-1, include/tavo.h 7.9.9"
)
mkdir -p "$work/debian" "$work/include"
cp "$source/debian/check-version" "$work/debian/"
for row in "${cases[@]}"; do
  read -r changelog header status message <<<"$row"
  IFS=. read -r major minor patch <<<"$header"
  sed "1s/([^)]*)/($changelog)/" "$source/debian/changelog" >"$work/debian/changelog"
  sed -e "s/^\(#define TAVO_VERSION_MAJOR\) [0-9]*/\1 $major/" \
    -e "s/^\(#define TAVO_VERSION_MINOR\) [0-9]*/\1 $minor/" \
    -e "s/^\(#define TAVO_VERSION_PATCH\) [0-9]*/\1 $patch/" "$source/include/tavo.h" >"$work/include/tavo.h"
  got=0
  out=$(cd "$work" && sh debian/check-version 2>"$work/stderr") || got=$?
  err=$(<"$work/stderr")
  # (a pass says so on stdout, a failure on stderr, and nothing on the other)
  if ((status == 0)); then printed=$out other=$err; else printed=$err other=$out; fi
  [[ $got == "$status" && $printed == "$message" && -z $other ]] ||
    fail "changelog $changelog, header $header: status $got, stdout '$out', stderr '$err'; expected $status, '$message'"
  echo "changelog $changelog, header $header: status $got, '$printed'"
done
