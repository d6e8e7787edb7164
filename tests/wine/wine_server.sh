#!/bin/sh
# Keeps one Wine server up for the test run (start) and ends it with everything
# Wine started (stop). The environment (WINEPREFIX and friends) comes from CTest.
set -eu
case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    # A persistent server: each Wine start then skips the server's start-up and
    # its linger at exit. It must not hold CTest's output pipe open.
    wineserver -p </dev/null >/dev/null 2>&1
    # Creating a prefix takes a while the first time; do it here, not inside a test.
    wineboot -i </dev/null >/dev/null 2>&1 || { echo "wineboot failed in $WINEPREFIX" >&2; exit 1; }
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine_server.sh start|stop" >&2
    exit 2
    ;;
esac
