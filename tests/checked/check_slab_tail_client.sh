#!/bin/bash
# slab_tail_client on the checked DLL. The delete of a slab's left-over
# bytes is refused with its one message and no story, and finds no block:
# nothing is written past an end, the second slab's first block (whose
# record lies right after the first slab's last) keeps its record, so its
# leak is listed at its line, and its double delete tells its own release.
# SOURCE_DEBUG_DIR is this folder as the program's debug information names
# it.
#   check_slab_tail_client.sh CHECKED_BIN_DIR SOURCE_DIR SOURCE_DEBUG_DIR
set -uo pipefail
bin=$1 sources=$2 debugDir=$3
source_file="$sources/slab_tail_client.cpp"
dos="Z:$(tr '/' '\\' <<<"$debugDir/slab_tail_client.cpp")"
status=0
case=
fail() { echo "FAIL [$case]: $*" >&2; status=1; }
line_of() { grep -n "// tail: $1\$" "$source_file" | cut -d: -f1; }

# The debugger output as Wine's debugstr channel echoes it, unescaped.
run() {  # run [ARG]: the debugger output in $out, the program's stdout in $said
    case=${1:-leak}
    local err
    err=$(mktemp)
    said=$(cd "$bin" && WINEDEBUG=warn+debugstr wine ./slab_tail_client.exe ${1:-} </dev/null 2>"$err" | tr -d '\r')
    out=$(grep -a 'OutputDebugStringA "' "$err" | sed -e 's/^.*OutputDebugStringA "//' -e 's/\\n"$//' \
        -e 's/\\\\/\\/g' | tr -d '\r')
    rm -f "$err"
    grep -q "blocks, the second slab at" <<<"$said" || fail "the client did not get its two slabs: $said"
}
after() {  # after TEXT-REGEX N: the N-th line after the first line matching TEXT-REGEX
    local at
    at=$(grep -En "$1" <<<"$out" | head -1 | cut -d: -f1)
    [ -n "$at" ] && sed -n "$((at + $2))p" <<<"$out"
}
expect_after() {  # expect_after TEXT-REGEX N LINE
    local got
    got=$(after "$1" "$2")
    [ "$got" = "$3" ] || fail "line $2 after /$1/: expected '$3', got '$got'"
}
report_of() {  # report_of TEXT-REGEX: the lines after the matching message, up to the next message
    local at
    at=$(grep -En "$1" <<<"$out" | head -1 | cut -d: -f1)
    [ -n "$at" ] && tail -n +"$((at + 1))" <<<"$out" | sed '/^korvane: /,$d'
}
hex='0x[0-9A-F]{8}'
tail_re="^korvane: invalid delete of $hex: in the 16 left-over bytes at the end of a slab of class 2; ignored\$"
# The tail's refusal: one message, the stack of the delete, no story.
expect_refusal() {
    [ "$(grep -Ec "$tail_re" <<<"$out")" = 1 ] || fail "not one message /$tail_re/"
    expect_after "$tail_re" 1 "    $dos($(line_of tail)): main"
    report_of "$tail_re" | grep -Eq '^    (allocated by|released by|\(no allocation record)' &&
        fail "a story for the left-over bytes: $(report_of "$tail_re" | tr '\n' '|')"
    grep -q '^korvane: write past the end' <<<"$out" && fail "an overrun found at the left-over bytes"
}

run
expect_refusal
counts="korvane: misuse counts: double delete 0, invalid delete 1, write after delete 0, corrupted link 0, write past the end 0"
grep -qxF "$counts" <<<"$out" || fail "not the counts line '$counts'"
leak='^korvane: leak 1 of 1: 1 blocks, 23 bytes, allocation number [0-9]+, thread [0-9]+$'
grep -qxF "korvane: leaks: 1 blocks, 23 bytes, 1 call stacks" <<<"$out" || fail "not the one leak's summary"
grep -Eq "$leak" <<<"$out" || fail "no leak of the second slab's first block"
expect_after "$leak" 1 "    $dos($(line_of take)): Take"
expect_after "$leak" 2 "    $dos($(line_of fill)): main"

run twice
expect_refusal
double="^korvane: double delete of $hex: the block \\(class 2, 24 bytes\\) is already free; ignored\$"
[ "$(grep -Ec "$double" <<<"$out")" = 1 ] || fail "not one message /$double/"
story=$(report_of "$double")
released=$(grep -A2 -E '^    released by thread [0-9]+:$' <<<"$story" | tail -n +2)
expected="        $dos($(line_of release)): Release
        $dos($(line_of "release all")): main"
[ "$released" = "$expected" ] || fail "the release part is not the block's own release: '$released'"
grep -qxF "korvane: no leaks" <<<"$out" || fail "a leak when every block was released"

[ $status -eq 0 ] || { echo "--- last output:" >&2; echo "$out" >&2; }
exit $status
