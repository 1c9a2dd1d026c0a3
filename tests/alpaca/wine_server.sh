#!/usr/bin/env bash
# tavo-alpaca.exe under Wine, for test_server.py on Windows builds: the script becomes
# the Windows program itself (Wine runs it in this very process), so the test's
# signals reach it.
exec "$TAVO_WINE" "$TAVO_ALPACA_EXE" "$@"
