#!/bin/bash
# The demo on the checked DLL, as `make demo` runs it on the release one:
# no misuse message at all, then the same call-site check as the release run.
#   check_checked_demo.sh CHECKED_BIN_DIR DEMO_SOURCE_DIR DEMO_DEBUG_DIR
set -euo pipefail
bin=$1 sources=$2 debugDir=$3
output=$(cd "$bin" && wine ./korvane-monitor.exe ./korvane-demo.exe </dev/null 2>/dev/null | tr -d '\r')
if grep -q '^korvane: ' <<<"$output"; then
    echo "the demo made the checked DLL report a misuse:" >&2
    grep -A8 '^korvane: ' <<<"$output" >&2
    exit 1
fi
exec bash "$(dirname "$0")/../demo/check_demo.sh" "$bin" "$sources" "$debugDir"
