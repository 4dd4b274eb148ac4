#!/bin/bash
# The checked DLL's fills on the paths of every block (block_fill.h) are
# loops of stores: none of the functions below calls the run-time's memset,
# which GCC makes of such a loop unless it is kept one (KeepStores), and
# which under Wine costs more than the few stores of a small block's fill
# or guard. The functions are found by their names in the DLL's symbols.
#   check_fill_stores.sh CHECKED_DLL OBJDUMP
set -euo pipefail
dll=$1 objdump=$2
status=0
# A name (or the part of a mangled one that tells it), what fills there.
functions=(
    "__Znwj|operator new: the take's 0xCD and the slack's guard"
    "__Znaj|operator new[]: the same"
    "__ZdlPv|operator delete: the free fill"
    "__ZdaPv|operator delete[]: the same"
    "ProcessPoolMissEj|a new size's take"
    "TakeFromClassList|the class path's take"
    "HandOutHeapBlock|a heap block's guard"
    "ReleaseWatchedBlock|a released heap block's 0xDD"
)
code=$("$objdump" -d --no-show-raw-insn "$dll")
for entry in "${functions[@]}"; do
    name=${entry%%|*} what=${entry#*|}
    body=$(awk -v want="$name" '
        /^[0-9a-f]+ <.*>:$/ { inside = index($2, want) != 0 && $2 !~ /\.cold>:$/; found = found || inside; next }
        inside { print }
        END { if (!found) print "NOT FOUND" }
    ' <<<"$code")
    if [ "$body" = "NOT FOUND" ]; then
        echo "FAIL: no function $name in $dll" >&2
        status=1
        continue
    fi
    calls=$(grep -E 'call +[0-9a-f]+ <_?memset>' <<<"$body" || true)
    if [ -n "$calls" ]; then
        echo "FAIL: $name ($what) calls memset: $(head -1 <<<"$calls")" >&2
        status=1
    fi
done
exit $status
