#!/bin/bash
# korvane-demo-misuse on the checked DLL, under korvane-monitor: one double
# delete reported with the stack of the two lines marked "// misuse:" in
# demo/misuse.cpp, then the block's story (allocated at the `new Particle`
# line, released first by the retirement before the marked one), and the
# counts line at unload, before the leak report.
# DEMO_DEBUG_DIR is the demo's folder as its debug information names it.
#   check_demo_misuse.sh CHECKED_BIN_DIR DEMO_SOURCE_DIR DEMO_DEBUG_DIR
set -euo pipefail
bin=$1 sources=$2 debugDir=$3
output=$(cd "$bin" && wine ./korvane-monitor.exe ./korvane-demo-misuse.exe </dev/null 2>/dev/null | tr -d '\r')
file="Z:$(tr '/' '\\' <<<"$debugDir/misuse.cpp")"
release=$(grep -n '// misuse: the release' "$sources/misuse.cpp" | cut -d: -f1)
second=$(grep -n '// misuse: the second retirement' "$sources/misuse.cpp" | cut -d: -f1)
allocation=$(grep -n 'new Particle' "$sources/misuse.cpp" | cut -d: -f1)
first=$(grep -n '^ *Retire(spark);' "$sources/misuse.cpp" | grep -v misuse | cut -d: -f1)
status=0
expect() {  # expect LINE-NUMBER TEXT: the output's line LINE-NUMBER (from 1) is TEXT
    local got
    got=$(sed -n "$1p" <<<"$output")
    if [ "$got" != "$2" ]; then
        echo "line $1 of the output: expected '$2', got '$got'" >&2
        status=1
    fi
}
expect 1 "demo-misuse: a particle retired twice"
if ! grep -Eq '^korvane: double delete of 0x[0-9A-F]{8}: the block \(class 2, 24 bytes\) is already free; ignored$' \
        <<<"$(sed -n 2p <<<"$output")"; then
    echo "line 2 is not the double-delete message" >&2
    status=1
fi
expect 3 "    $file($release): Retire"
expect 4 "    $file($second): main"
allocated=$(grep -n '^    allocated by thread ' <<<"$output" | cut -d: -f1)
if ! grep -Eq '^    allocated by thread [0-9]+ as allocation number 3:$' <<<"$(sed -n "${allocated:-0}p" <<<"$output")"; then
    echo "no allocation part after the stack" >&2
    status=1
fi
expect $((${allocated:-0} + 1)) "        $file($allocation): main"
released=$(grep -n '^    released by thread ' <<<"$output" | cut -d: -f1)
expect $((${released:-0} + 1)) "        $file($release): Retire"
expect $((${released:-0} + 2)) "        $file($first): main"
counts=$(grep -n '^korvane: misuse counts: ' <<<"$output" | cut -d: -f1)
expect "${counts:-0}" \
    "korvane: misuse counts: double delete 1, invalid delete 0, write after delete 0, corrupted link 0, write past the end 0"
[ "$(sed -n "$((${counts:-0} + 1))p" <<<"$output" | cut -c1-14)" = "korvane: leaks" ] ||
    [ "$(sed -n "$((${counts:-0} + 1))p" <<<"$output")" = "korvane: no leaks" ] || {
    echo "no leak report after the counts line" >&2
    status=1
}
[ $status -eq 0 ] || { echo "--- output:" >&2; echo "$output" >&2; }
exit $status
