#!/bin/bash
# The demo on the checked DLL, as `make demo` runs it on the release one:
# no misuse message and no leak of its own ("korvane: no leaks" at exit, and
# at most the run-time library's line), then the same call-site check as the
# release run.
#   check_checked_demo.sh CHECKED_BIN_DIR DEMO_SOURCE_DIR DEMO_DEBUG_DIR
set -euo pipefail
bin=$1 sources=$2 debugDir=$3
output=$(cd "$bin" && wine ./korvane-monitor.exe ./korvane-demo.exe </dev/null 2>/dev/null | tr -d '\r')
quiet='^korvane: (no leaks|[0-9]+ blocks, [0-9]+ bytes held by the run-time library, not listed)$'
if grep '^korvane: ' <<<"$output" | grep -Evq "$quiet"; then
    echo "the demo made the checked DLL report a misuse or a leak:" >&2
    grep -A8 '^korvane: ' <<<"$output" >&2
    exit 1
fi
grep -qx 'korvane: no leaks' <<<"$output" || { echo "no 'korvane: no leaks' line at the demo's exit" >&2; exit 1; }
KORVANE_DEMO_CHECKED=1 exec bash "$(dirname "$0")/../demo/check_demo.sh" "$bin" "$sources" "$debugDir"
