#!/usr/bin/env bash
# The bash completion of every program, run as bash runs it: COMP_WORDS set to a command
# line, the program's completion function called, COMPREPLY compared.
#   completion_test.sh COMPLETION_FILE TOOLS_FOLDER
set -o pipefail  # no -e, no -u: completion functions run in an interactive shell
file=$1
export PATH="$2:$PATH"
# shellcheck disable=SC1090
source "$file"
failed=0

# expect "LINE" "WANTED": the words of LINE (a trailing space starts an empty word).
expect() {
    local line=$1 wanted=$2
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line COMP_POINT=${#line}
    COMPREPLY=()
    local function
    function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    "$function"
    local got="${COMPREPLY[*]}"
    if [[ $got != "$wanted" ]]; then
        echo "FAIL: '$line' completes to '$got', not '$wanted'" >&2
        failed=1
    fi
}

export TAVO_SIM='serial=W1;serial=W2,filters=7'
export TAVO_SIM_STATE=""  # (no wheel state kept in the runtime folder)
expect "tavo-sim mo" "move"
expect "tavo-sim --json " "list info status home move clear names filters watch"
expect "tavo-sim --serial " "W1 W2"
expect "tavo-sim move " "1 2 3 4 5"
expect "tavo-sim --serial W2 move " "1 2 3 4 5 6 7"
expect "tavo-sim move --serial W2 --json 6" ""
expect "tavo-sim move 3 --" "--no-wait --timeout --serial --json"
expect "tavo-sim home --no" "--no-wait"
expect "tavo-sim filters " "A B C D E F G H I J K --serial --json"
expect "tavo-sim watch --c" "--count"
TAVO_SIM='' expect "tavo-sim move " ""
expect "tavo-vwheel --se" "--send"
expect "tavo-vwheel --send " "list unplug plug"
expect "tavo-alpaca --mo" "--motion-timeout"
expect "tavo-alpaca --v" "--verbose --version"
expect "tavo-alpaca --a" "--allow-host"
expect "tavo-alpaca --k" "--keep-alive"
expect "tavo-alpaca --t" "--threads"
[[ $(complete -p tavo) == *"-F _tavo tavo"* ]] || { echo "FAIL: tavo has no completion" >&2; failed=1; }
exit $failed
