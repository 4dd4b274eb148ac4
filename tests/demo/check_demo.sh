#!/bin/bash
# Runs the demo as `make demo` does, under korvane-monitor, and checks its
# last allocation report: every call site marked "// report: NAME" in its
# sources has its own file and line there, with the figures worked out below
# from the demo's code; the table adds up, and the pool report's lines for
# the classes that hold only the textures and particles are as worked out
# too. The demo's debug information names its folder DEMO_DEBUG_DIR (the
# build's fixed root, not the checkout's own path). The demo registers its
# blocks two calls deep in demo/korvane/, so a report that names its sites
# has passed over both of those frames.
#   check_demo.sh BIN_DIR DEMO_SOURCE_DIR DEMO_DEBUG_DIR
set -euo pipefail
bin=$1 sources=$2 debugDir=$3

# Largest block, blocks and total of each site once the run is over: eight
# frames of 12 spawns, every third entity of the list dying each frame (8,
# 14, 18, 20, 22, 23, 24, 24 left), particle bursts of 16 + 40 * frame
# 12-byte particles of which the odd frames' stay (56, 136, 216, 296), names
# "goblin-ID" or "knight-ID" (ids 0 to 11, then 100 to 711: 10 of 9 bytes,
# 2 of 10, 84 of 11), and lists doubled from 4 (child list) and 16 (string
# table) pointers to 128.
declare -A expected=(
    ["entity"]="32 24 768"
    ["particles"]="3552 4 8448"
    ["scene node"]="24 97 2328"
    ["child list"]="512 1 512"
    ["string table"]="512 1 512"
    ["name text"]="11 96 1034"
    ["texture header"]="12 4 48"
    ["texture pixels"]="65536 4 94208"
)
# One texture of 4 KiB with the 3,552-byte burst, one of 8 KiB, one of 16
# KiB: blocks of whole pages, so no page is shared with a free block.
pool_lines=(
    "size = 4096; allocated = 65536, free = 57344; utilisation = 12.5, fragmentation = 0"
    "size = 8192; allocated = 65536, free = 57344; utilisation = 12.5, fragmentation = 0"
    "size = 16384; allocated = 65536, free = 49152; utilisation = 25, fragmentation = 0"
)
# The checked DLL (check_checked_demo.sh) serves each request from the class
# of one byte more, a byte of checked slack: the textures take the 6 KiB,
# 12 KiB and 24 KiB classes there.
if [ "${KORVANE_DEMO_CHECKED:-0}" = 1 ]; then
    pool_lines=(
        "size = 6144; allocated = 65536, free = 55296; utilisation = 15.625, fragmentation = 0.0976562"
        "size = 12288; allocated = 65536, free = 49152; utilisation = 25, fragmentation = 0"
        "size = 24576; allocated = 65536, free = 24576; utilisation = 62.5, fragmentation = 0"
    )
fi

output=$(cd "$bin" && wine ./korvane-monitor.exe ./korvane-demo.exe </dev/null 2>/dev/null | tr -d '\r')
last=$(sed -n '/^demo: live memory by call site$/,$p' <<<"$output")
status=0
fail() { echo "$*" >&2; status=1; }
[ -n "$last" ] || { echo "no last report (\"demo: live memory by call site\") in the demo's output" >&2; exit 1; }
grep -q '^FileName	FileLine	Max block	Blocks	Total	Totalbefore$' <<<"$last" || fail "no report header in the demo's output"

markers=0 sum=0
while IFS=: read -r file line text; do
    name=${text##*// report: }
    markers=$((markers + 1))
    [ -n "${expected[$name]:-}" ] || { fail "no figures are worked out for the call site \"$name\" ($file:$line)"; continue; }
    read -r max blocks total <<<"${expected[$name]}"
    sum=$((sum + total))
    dos="Z:$(tr '/' '\\' <<<"$debugDir/${file##*/}")"
    row=$(grep -F "$dos	$line	" <<<"$last" || true)
    if [ -z "$row" ]; then
        fail "call site $file:$line ($name) is missing from the report"
    elif [ "$(cut -f3-5 <<<"$row")" != "$max	$blocks	$total" ]; then
        fail "call site $file:$line ($name): largest, blocks, total are $(cut -f3-5 <<<"$row" | tr '\t' ' '), not $max $blocks $total"
    fi
done < <(grep -n '// report: ' "$sources"/*.cpp)
[ "$markers" -eq "${#expected[@]}" ] || fail "$markers call sites are marked \"// report:\", ${#expected[@]} worked out"
rows=$(grep -c '^Z:.*	' <<<"$last" || true)
[ "$rows" -eq "$markers" ] || fail "the report has $rows rows for $markers call sites"
# Each row's Totalbefore is the sum of the totals above it; then the sum of all.
awk -F '\t' '/^Z:/ && $6 != running { bad = 1 } /^Z:/ { running += $5 } END { exit bad }' <<<"$last" ||
    fail "a row's Totalbefore is not the sum of the totals above it"
grep -qx "allocated $sum bytes" <<<"$last" || fail "no line \"allocated $sum bytes\""
for want in "${pool_lines[@]}"; do
    grep -q "^chunk = [0-9]*; $want\$" <<<"$last" || fail "no pool line \"chunk = N; $want\""
done
[ $status -eq 0 ] && echo "all $markers call sites reported with their figures"
exit $status
