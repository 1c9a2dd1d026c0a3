# Shared by the scripts that run inside the VM (sourced).

# retry TRIES PAUSE COMMAND...: runs COMMAND (output dropped) until it succeeds, at most
# TRIES times with PAUSE seconds between; fails when it never did.
retry() {
  tries=$1 pause=$2
  shift 2
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep "$pause"
  done
}

# start_vwheel LOG ARGS...: starts tavo-vwheel with ARGS in the background, its output
# in LOG and its PID in $vwheel, and waits (10 s at most) until its wheels are ready.
start_vwheel() {
  log=$1
  shift
  /bin/tavo-vwheel "$@" >"$log" 2>&1 &
  vwheel=$!
  retry 100 0.1 grep -q "wheel(s) ready" "$log"
}
