#!/bin/bash
# Runs the demo as `make demo` does, under korvane-monitor, and checks that
# every call site marked "// report:" in its sources appears in the
# allocation report with its own file and line. The demo's debug
# information names its folder DEMO_DEBUG_DIR (the build's fixed root, not
# the checkout's own path).
#   check_demo.sh BIN_DIR DEMO_SOURCE_DIR DEMO_DEBUG_DIR
set -euo pipefail
bin=$1 sources=$2 debugDir=$3
markers=$(cat "$sources"/*.cpp | grep -c '// report:' || true)
[ "$markers" -gt 0 ] || { echo "no call site is marked \"// report:\" in $sources" >&2; exit 1; }
output=$(cd "$bin" && wine ./korvane-monitor.exe ./korvane-demo.exe </dev/null 2>/dev/null | tr -d '\r')
status=0
grep -q '^FileName	FileLine	Max block	Blocks	Total	Totalbefore$' <<<"$output" ||
    { echo "no report header in the demo's output" >&2; status=1; }
while IFS=: read -r file line _; do
    dos="Z:$(tr '/' '\\' <<<"$debugDir/${file##*/}")"
    if ! grep -qF "$dos	$line	" <<<"$output"; then
        echo "call site $file:$line is missing from the report" >&2
        status=1
    fi
done < <(grep -n '// report:' "$sources"/*.cpp)
grep -q '^memory blocks utilisation stats:$' <<<"$output" || { echo "no pool report" >&2; status=1; }
[ $status -eq 0 ] && echo "all $markers call sites reported"
exit $status
