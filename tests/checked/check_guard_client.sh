#!/bin/bash
# guard_client on the checked DLL, one process a case. A fault in a guarded
# block or in uncommitted pool memory is explained in its form, with the
# faulting thread's stack (its first frame the line of the bad access, the
# next the caller's) and the block's story, in KORVANE_REPORT_FILE and on the
# debugger output; the process does not go on. Writes before a block and
# into a guarded block's bound are found at the release; the budget's line
# comes once and the run ends without leaks; the program's own access
# violation is left to it. SOURCE_DEBUG_DIR is this folder as the program's
# debug information names it.
#   check_guard_client.sh CHECKED_BIN_DIR SOURCE_DIR SOURCE_DEBUG_DIR
set -uo pipefail
bin=$1 sources=$2 debugDir=$3
source_file="$sources/guard_client.cpp"
dos="Z:$(tr '/' '\\' <<<"$debugDir/guard_client.cpp")"
status=0
fail() { echo "FAIL [$case]: $*" >&2; status=1; }
line_of() { grep -n "// guard: $1\$" "$source_file" | cut -d: -f1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run CASE [VAR=VALUE...]: the report file in $out, the debugger output in
# $debug, the program's stdout in $said.
run() {
    case=$1
    shift
    rm -f "$work/report"
    (cd "$bin" && env "$@" KORVANE_REPORT_FILE="$work/report" WINEDEBUG=warn+debugstr \
        timeout 120 wine ./guard_client.exe "$case" </dev/null >"$work/stdout" 2>"$work/stderr")
    [ $? = 124 ] && fail "the process did not end"
    out=$([ -f "$work/report" ] && tr -d '\r' <"$work/report")
    debug=$(grep -a 'OutputDebugStringA "' "$work/stderr" | sed -e 's/^.*OutputDebugStringA "//' -e 's/\\n"$//' \
        -e 's/\\\\/\\/g' | tr -d '\r')
    said=$(tr -d '\r' <"$work/stdout")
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
part() {  # part HEADER-REGEX: the lines after the first line matching it, while they are indented 8
    local at
    at=$(grep -En "$1" <<<"$out" | head -1 | cut -d: -f1)
    [ -n "$at" ] && tail -n +"$((at + 1))" <<<"$out" | awk '!/^        / { exit } { print }'
}
# expect_fault CASE MESSAGE-REGEX ACCESS-LINE CALLER-LINE RELEASED [VAR=VALUE...]
expect_fault() {
    local name=$1 re=$2 access=$3 caller=$4 released=$5
    shift 5
    run "$name" "$@"
    [ "$(grep -Ec "$re" <<<"$out")" = 1 ] || fail "not one message /$re/ in the report file"
    [ "$(grep -Ec "$re" <<<"$debug")" = 1 ] || fail "not one message /$re/ on the debugger output"
    expect_prefix "$re" 1 "    $dos($(line_of "$access")): "
    expect_prefix "$re" 2 "    $dos($caller): main"
    expect_prefix "$re" 3 "    allocated by thread "  # the stack ends at main
    part '^    allocated by thread [0-9]+ as allocation number [0-9]+:$' | head -2 | tr '\n' '|' |
        grep -qF "        $dos($(line_of take)): Take|        $dos(" || fail "no allocation part from Take"
    if [ "$released" = yes ]; then
        part '^    released by thread [0-9]+:$' | head -1 | grep -qF "        $dos($(line_of give)): Give" ||
            fail "no release part from Give"
    else
        grep -q '^    released by' <<<"$out" && fail "a release part for a live block"
    fi
    grep -q "went on" <<<"$said" && fail "the process went on after the fault"
}
main_line() { grep -n "$1" "$source_file" | head -1 | cut -d: -f1; }

hex='0x[0-9A-F]{8}'
expect_fault past24 "^korvane: invalid write at $hex: 0 bytes past the end of the 24-byte block at $hex\$" \
    "write past" "$(main_line 'WritePast(block, 24)')" no KORVANE_GUARD_PAGES=1
expect_fault past25 "^korvane: invalid write at $hex: 1 byte past the end of the 24-byte block at $hex\$" \
    "write past" "$(main_line 'WritePast(block, 25)')" no KORVANE_GUARD_PAGES=1
expect_fault past40000 "^korvane: invalid write at $hex: 0 bytes past the end of the 40000-byte block at $hex\$" \
    "write past" "$(main_line 'WritePast(block, 40000)')" no KORVANE_GUARD_PAGES=1
expect_fault read-released "^korvane: invalid read at $hex: 12 bytes into the 24-byte block at $hex, released\$" \
    "read at" "$(main_line 'ReadAt(block, 12)')" yes KORVANE_GUARD_PAGES=1
expect_fault write-released "^korvane: invalid write at $hex: 8 bytes into the 24-byte block at $hex, released\$" \
    "write at" "$(main_line 'WriteAt(block, 8)')" yes KORVANE_GUARD_PAGES=1
expect_fault before "^korvane: invalid write at $hex: 1 byte before the start of the 24-byte block at $hex\$" \
    "write at" "$(main_line 'WriteAt(block, -1)')" no KORVANE_GUARD_PAGES=1 KORVANE_GUARD_FRONT=1
grep -q released <<<"$said" && fail "the front-guarded block's underrun did not fault"
expect_fault slab-top \
    "^korvane: invalid write at $hex: [0-9]+ bytes past the end of the 6000-byte block at $hex, in uncommitted pool memory\$" \
    "run off" "$(main_line 'RunOffTheSlab(Take(6000))')" no KORVANE_GUARD_PAGES=0
# The address is the first one past the slab's committed end.
msg=$(grep -E '^korvane: invalid write' <<<"$out")
read -r fault past block <<<"$(sed -E 's/^.* at (0x[0-9A-F]+): ([0-9]+) bytes? .* at (0x[0-9A-F]+), .*$/\1 \2 \3/' <<<"$msg")"
[ $((fault % 65536)) = 0 ] || fail "the fault at $fault is not at a slab's end"
[ $((fault - block - 6000)) = "$past" ] || fail "$past bytes past the end: not the distance from $block's end"

# KORVANE_FULL_STACKS=1: the fault's stack goes on below main, into the
# run-time's start-up.
run past24 KORVANE_GUARD_PAGES=1 KORVANE_FULL_STACKS=1
re="^korvane: invalid write at $hex: 0 bytes past the end of the 24-byte block at $hex\$"
expect_prefix "$re" 2 "    $dos($(main_line 'WritePast(block, 24)')): main"
grep -Eq ': __tmainCRTStartup$' <<<"$(after "$re" 3)" || fail "not the start-up below main: '$(after "$re" 3)'"

# A leaf without a frame record: its caller's line comes second, once,
# whether the walk found it (unwind tables) or the return address at the
# top of the stack gave it.
expect_leaf() {  # expect_leaf CASE CALLER MARKER
    run "$1" KORVANE_GUARD_PAGES=1
    re="^korvane: invalid write at $hex: 0 bytes past the end of the 24-byte block at $hex\$"
    [ "$(grep -Ec "$re" <<<"$out")" = 1 ] || fail "not one message /$re/"
    expect_prefix "$re" 2 "    $dos($(line_of "$3")): $2"
    expect_prefix "$re" 3 "    $dos($(main_line "$2(Take(24))")): main"
    expect_prefix "$re" 4 "    allocated by thread "
    [ "$(grep -c ": $2\$" <<<"$out")" = 1 ] || fail "$2 is not named once"
}
expect_leaf leaf CallTheLeaf "leaf call"
expect_leaf leaf-unwound CallTheUnwoundLeaf "unwound leaf call"
unwound="Z:$(tr '/' '\\' <<<"$debugDir/guard_leaf_unwound.cpp")"
expect_prefix "$re" 1 "    $unwound($(grep -n 'block\[offset\] = 1;' "$sources/guard_leaf_unwound.cpp" | cut -d: -f1)): WriteWithoutFrameUnwound"

# Found at the release, and the run goes on.
run before KORVANE_GUARD_PAGES=1
re="^korvane: write before the start of the 24-byte block at $hex: 1 byte changed, the first at offset -1\$"
grep -Eq "$re" <<<"$out" || fail "no message /$re/"
expect_prefix "$re" 1 "    $dos($(line_of give)): Give"
grep -q released <<<"$said" || fail "the release did not go on"
run tail KORVANE_GUARD_PAGES=1
re="^korvane: write past the end of the 13-byte block at $hex \\(guarded block, 16 bytes\\): 1 byte changed, the first at offset 15\$"
grep -Eq "$re" <<<"$out" || fail "no message /$re/"
run smudge KORVANE_GUARD_PAGES=1 KORVANE_REPORT_ALL=1  # both reports come from one release
re="^korvane: write past the end of the 13-byte block at $hex \\(guarded block, 16 bytes\\): 2 bytes changed, the first at offset 13\$"
grep -Eq "$re" <<<"$out" || fail "no message /$re/"
re="^korvane: write before the start of the 13-byte block at $hex: 2 bytes changed, the first at offset -1\$"
grep -Eq "$re" <<<"$out" || fail "no message /$re/"

# A fault while the symbol handler's lock is held, by another thread inside
# its report or by the faulting thread inside a lookup: the message, one
# line saying why there is no stack, the story with the same line in each
# of its parts; and the process ends. (The other thread lets go after 20 s:
# a handler that waited for the lock would then write its stack.)
expect_no_stack() {  # expect_no_stack MESSAGE-REGEX REASON RELEASED
    local line="    (no call stack: $2)" story
    [ "$(grep -Ec "$1" <<<"$out")" = 1 ] || fail "not one message /$1/ in the report file"
    [ "$(after "$1" 1)" = "$line" ] || fail "not '$line' after the message, but '$(after "$1" 1)'"
    story="    allocated by thread [0-9]+ as allocation number [0-9]+:\|        \\(no call stack: $2\\)\|"
    [ "$3" = yes ] && story="$story    released by thread [0-9]+:\|        \\(no call stack: $2\\)\|"
    grep -E -A5 "$1" <<<"$out" | tail -n +3 | tr '\n' '|' | grep -Eq "^$story" || fail "not the story /$story/"
    grep -q "went on" <<<"$said" && fail "the process went on after the fault"
}
run lock-elsewhere KORVANE_GUARD_PAGES=1
grep -q "the other thread is inside its report" <<<"$said" || fail "the other thread's report was not held"
expect_no_stack "^korvane: invalid write at $hex: 0 bytes past the end of the 24-byte block at $hex\$" \
    "another thread held the symbol handler" no
run lock-here KORVANE_GUARD_PAGES=1
expect_no_stack "^korvane: invalid write at $hex: [0-9]+ bytes into the 1024-byte block at $hex, released\$" \
    "found inside a symbol-handler call or a report on this thread" yes

# Values that cannot be used: one line each, naming the default taken.
run tail KORVANE_GUARD_PAGES=often KORVANE_GUARD_BYTES=4096 KORVANE_GUARD_FRONT=2
for line in "korvane: KORVANE_GUARD_PAGES=often is not a number from 0 to 4294967295; the default 4096 is taken" \
    "korvane: KORVANE_GUARD_BYTES=4096 is not a number of bytes from 65536 to 1073741824; the default 67108864 is taken" \
    "korvane: KORVANE_GUARD_FRONT=2 is not 0 or 1; the default 0 is taken"; do
    [ "$(grep -cxF "$line" <<<"$out")" = 1 ] || fail "not one line '$line'"
done

# Refused releases: the call is ignored, the block's story told.
run twice KORVANE_GUARD_PAGES=1
re="^korvane: invalid delete of $hex: 4 bytes into the guarded block at $hex \\(24 bytes\\); ignored\$"
grep -Eq "$re" <<<"$out" || fail "no message /$re/"
expect_prefix "$re" 2 "    $dos($(line_of inside)): main"
re="^korvane: double delete of $hex: the guarded block \\(24 bytes\\) is already released; ignored\$"
grep -Eq "$re" <<<"$out" || fail "no message /$re/"
expect_prefix "$re" 2 "    $dos($(line_of twice)): main"
part '^    released by thread [0-9]+:$' | head -1 | grep -qF "        $dos($(line_of give)): Give" ||
    fail "no release part from Give"
grep -qxF "korvane: misuse counts: double delete 1, invalid delete 1, write after delete 0, corrupted link 0, write past the end 0" <<<"$out" ||
    fail "not the counts line"
grep -qxF "korvane: no leaks" <<<"$out" || fail "the block released once is a leak"

run budget KORVANE_GUARD_PAGES=1 KORVANE_GUARD_BYTES=65536
line="korvane: guarded blocks: the budget of 65536 bytes is spent; later blocks are not guarded"
[ "$(grep -cxF "$line" <<<"$out")" = 1 ] || fail "not one line '$line'"
grep -Eq "^korvane: write past the end of the 13-byte block at $hex \\(guarded block, 16 bytes\\)" <<<"$out" ||
    fail "blocks are not guarded again once released runs came back"
grep -qxF "korvane: no leaks" <<<"$out" || fail "the run does not end without leaks"
grep -q "budget done" <<<"$said" || fail "the run did not finish"

run own-fault KORVANE_GUARD_PAGES=1
grep -q "caught own fault" <<<"$said" || fail "the program's own handler did not get its fault"
grep -E '^korvane: ' <<<"$debug" | grep -vxF "korvane: no leaks" | grep -q . && fail "a word about a fault not Korvane's"

# Under korvane-monitor, which passes first-chance access violations on.
case=monitor
(cd "$bin" && KORVANE_GUARD_PAGES=1 wine ./korvane-monitor.exe ./guard_client.exe past24 </dev/null \
    >"$work/monitor" 2>&1)
grep -Eq "korvane: invalid write at $hex: 0 bytes past the end of the 24-byte block at $hex" "$work/monitor" ||
    fail "no fault report under the monitor"
grep -qF "$dos($(line_of "write past")): WritePast" "$work/monitor" || fail "no first frame under the monitor"

[ $status -eq 0 ] || { echo "--- last report:" >&2; echo "$out" >&2; }
exit $status
