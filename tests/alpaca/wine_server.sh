#!/usr/bin/env bash
# tavo-alpaca.exe under Wine, for test_server.py on Windows builds. Windows has no
# SIGTERM (Wine ends a program on it at once, as Windows' TerminateProcess would); what
# asks a Windows console program to stop is Ctrl+C, which Wine raises on SIGINT. So this
# stands where a service manager would: SIGTERM and SIGINT both reach the server as
# Ctrl+C, and the server's exit status is this script's.
set -m  # the server in a job of its own, which takes SIGINT
"$TAVO_WINE" "$TAVO_ALPACA_EXE" "$@" &
server=$!
trap 'kill -INT "$server" 2>/dev/null' INT TERM
while true; do
  wait "$server"
  status=$?
  kill -0 "$server" 2>/dev/null || exit "$status"
done
