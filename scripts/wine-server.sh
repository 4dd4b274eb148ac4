#!/bin/bash
# Starts or stops the project's own persistent wineserver in a project-local
# prefix. Its stdio is detached so that it never holds a test runner's pipes.
#   wine-server.sh start | stop
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=${WINEDEBUG:--all}

case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    setsid wineserver -p </dev/null >/dev/null 2>&1 &
    # The first start creates the prefix (several seconds); later ones are quick.
    setsid wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
