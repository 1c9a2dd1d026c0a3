# Sourced by the tests: the simulated library, failing, and waiting on a condition.
set -eu
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
simlib=/usr/lib/$multiarch/tavo-sim
work=${AUTOPKGTEST_TMP:-$(mktemp -d)}
fail() { echo "FAIL: $*" >&2; exit 1; }
# until SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds, for at most SECONDS.
until_ok() {
    local end=$(($(date +%s) + $1)); shift
    until "$@"; do
        [ "$(date +%s)" -lt "$end" ] || return 1
        sleep 0.2
    done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
