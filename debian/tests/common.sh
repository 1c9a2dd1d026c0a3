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
# A TCP port free now, below the range the system takes ports for outgoing connections
# from (one of which could take a port from that range before the server binds it).
free_port() {
    python3 -c 'import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
while True:
    port = random.randrange(max(1024, low - 8000), low)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    print(port)
    break'
}
