#!/bin/bash
# story_client on the checked DLL. At exit, the leaked blocks written past
# their end are reported before the counts line, without a stack of the
# call (the library is unloading) but with their allocation's, and the
# counts line counts them. With KORVANE_LEAKS=0 the heap block's overrun
# is still found (heap blocks are registered with the records off), the pool
# block's is not (its requested size lives in its record), and each misuse
# of a block says in one line that the records are off; double deletes and
# the foreign block are still refused. SOURCE_DEBUG_DIR is this folder as
# the program's debug information names it.
#   check_story_client.sh CHECKED_BIN_DIR SOURCE_DIR SOURCE_DEBUG_DIR
set -uo pipefail
bin=$1 sources=$2 debugDir=$3
source_file="$sources/story_client.cpp"
dos="Z:$(tr '/' '\\' <<<"$debugDir/story_client.cpp")"
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
line_of() { grep -n "// story: $1\$" "$source_file" | cut -d: -f1; }

# The debugger output as Wine's debugstr channel echoes it, unescaped.
run() {  # run LEAKS [ARG]
    (cd "$bin" && KORVANE_LEAKS=$1 WINEDEBUG=warn+debugstr wine ./story_client.exe ${2:-} </dev/null 2>&1 >/dev/null) |
        grep -a 'OutputDebugStringA "' | sed -e 's/^.*OutputDebugStringA "//' -e 's/\\n"$//' -e 's/\\\\/\\/g' | tr -d '\r'
}
after() {  # after TEXT-REGEX N: the N-th line after the first line matching TEXT-REGEX
    local at
    at=$(grep -En "$1" <<<"$out" | head -1 | cut -d: -f1)
    [ -n "$at" ] && sed -n "$((at + $2))p" <<<"$out"
}
expect_prefix() {  # expect_prefix TEXT-REGEX N START
    local got
    got=$(after "$1" "$2")
    [ "${got#"$3"}" != "$got" ] || fail "line $2 after /$1/: expected '$3...', got '$got'"
}
report_of() {  # report_of TEXT-REGEX: the lines after the matching message, up to the next message
    local at
    at=$(grep -En "$1" <<<"$out" | head -1 | cut -d: -f1)
    [ -n "$at" ] && tail -n +"$((at + 1))" <<<"$out" | sed '/^korvane: /,$d'
}
expect_after() {  # expect_after TEXT-REGEX N LINE
    local got
    got=$(after "$1" "$2")
    [ "$got" = "$3" ] || fail "line $2 after /$1/: expected '$3', got '$got'"
}

out=$(run 1)
small='^korvane: write past the end of the 20-byte block at 0x[0-9A-F]{8} \(class 2, 24 bytes\): 1 byte changed, the first at offset 20$'
large='^korvane: write past the end of the 40000-byte block at 0x[0-9A-F]{8} \(heap block, 40016 bytes\): 2 bytes changed, the first at offset 40000$'
for re in "$small" "$large"; do
    [ "$(grep -Ec "$re" <<<"$out")" = 1 ] || fail "not one message /$re/"
    expect_after "$re" 1 "    (no call stack: the library is unloading)"
done
grep -Eq '^    allocated by thread [0-9]+ as allocation number [0-9]+:$' <<<"$(after "$small" 2)" || fail "no allocation part"
expect_after "$small" 3 "        $dos($(line_of small)): main"
expect_after "$large" 3 "        $dos($(line_of large)): main"
counts="korvane: misuse counts: double delete 0, invalid delete 0, write after delete 0, corrupted link 0, write past the end 2"
grep -qxF "$counts" <<<"$out" || fail "no counts line '$counts'"
order=$(grep -o -e '^korvane: write past' -e '^korvane: misuse counts' -e '^korvane: leaks:' <<<"$out" | tr '\n' '|')
[ "$order" = "korvane: write past|korvane: write past|korvane: misuse counts|korvane: leaks:|" ] ||
    fail "the overruns, the counts and the leak report are not in that order"

out=$(run 0)
grep -Eq "$large" <<<"$out" || fail "records off: the heap block's overrun is not found"
grep -Eq "$small" <<<"$out" && fail "records off: a pool block's overrun cannot be known"
expect_after "$large" 2 "    (no allocation record: records are off, KORVANE_LEAKS=0)"

out=$(run 0 twice)
pool='^korvane: double delete of 0x[0-9A-F]{8}: the block \(class 4, 48 bytes\) is already free; ignored$'
heap='^korvane: double delete of 0x[0-9A-F]{8}: the heap block \(40000 bytes\) is already released; ignored$'
foreign='^korvane: invalid delete of 0x[0-9A-F]{8}: not a block that Korvane.dll handed out; ignored$'
for re in "$pool" "$heap" "$foreign"; do grep -Eq "$re" <<<"$out" || fail "records off: no message /$re/"; done
release=$(line_of release)
for kind in pool heap; do
    re=$([ $kind = pool ] && echo "$pool" || echo "$heap")
    expect_prefix "$re" 1 "    $dos($release): "
    expect_prefix "$re" 2 "    $dos($(line_of "$kind twice")): main"
    [ "$(report_of "$re" | grep -c '^    (no allocation record: records are off, KORVANE_LEAKS=0)$')" = 1 ] ||
        fail "records off: the $kind double delete does not say so in one line"
    report_of "$re" | grep -q '^    allocated by' && fail "records off: an allocation part"
done
[ $status -eq 0 ] || { echo "--- output:" >&2; echo "$out" >&2; }
exit $status
