#!/usr/bin/env bash
# Checks built manual pages: mandoc's lint (warnings and worse) says nothing, man
# renders each with no warning (as lintian runs it), and the rendered page has the
# file's name in its NAME line (newer groff may justify that line with wider spaces),
# the sections a page needs, and no scdoc markup left over.
#   check.sh PAGE...
set -euo pipefail
(($#)) || { echo "FAIL: no page given" >&2; exit 1; }
command -v mandoc >/dev/null || { echo "FAIL: mandoc is not installed (Debian package mandoc)" >&2; exit 1; }
failed=0
for page in "$@"; do
  before=$failed
  name=$(basename "$page")
  name=${name%.*}
  lint=$(mandoc -T lint -W warning "$page" 2>&1 || true)
  if [[ -n "$lint" ]]; then
    echo "FAIL: $page: mandoc -T lint:" >&2
    echo "$lint" >&2
    failed=1
  fi
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null || true)
  if [[ -n "$warnings" ]]; then
    echo "FAIL: $page: man --warnings:" >&2
    echo "$warnings" >&2
    failed=1
  fi
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l -P cat "$page" 2>/dev/null | col -b)
  for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || { echo "FAIL: $page: no section $section" >&2; failed=1; }
  done
  # (One page may name several programs, "tavo, tavo-sim - ...": the file's name among them.)
  grep -Eq "^ +([^ ]+, +)*$name(, +[^ ]+)* +- " <<<"$text" || { echo "FAIL: $page: NAME does not name $name" >&2; failed=1; }
  if grep -Eq '(^|[[:space:]])[*_][A-Za-z-]+[*_]([[:space:]]|$)' <<<"$text"; then
    echo "FAIL: $page: scdoc markup left in the text" >&2
    failed=1
  fi
  ((failed != before)) || echo "$name: $(wc -l <<<"$text") lines, no warning"
done
exit "$failed"
