#!/bin/bash
# leak_client on the checked DLL: the leak report names exactly the lines
# marked "// leak:" in leak_client.cpp, with their counts, bytes, numbers and
# data; the report file holds the same lines as the debugger output; the
# allocation number of a leak, given to KORVANE_BREAK_ON_ALLOC, stops at its
# line; an exit from a worker while another thread allocates still reports;
# a module loaded after the report's symbol session opened has its frames
# resolved, and the report loads no module; the tracker's own memory for a
# watched block is not listed; blocks leaked at one line through several
# call instructions are one group; a leak past 2 GiB is told in unsigned
# figures. SOURCE_DEBUG_DIR is this folder
# as the programs' debug information names it.
#   check_leak_client.sh CHECKED_BIN_DIR SOURCE_DIR SOURCE_DEBUG_DIR
set -uo pipefail
bin=$1 sources=$2 debugDir=$3
source_file="$sources/leak_client.cpp"
dos="Z:$(tr '/' '\\' <<<"$debugDir/leak_client.cpp")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
line_of() { grep -n "// leak: $1\$" "$source_file" | cut -d: -f1; }
frame() { echo "    $dos($(line_of "$1")): $2"; }

# The debugger output as Wine's debugstr channel echoes it, unescaped.
debug_lines() {
    grep -a 'OutputDebugStringA "' "$1" | sed -e 's/^.*OutputDebugStringA "//' -e 's/\\n"$//' -e 's/\\\\/\\/g' | tr -d '\r'
}

run() {  # run NAME [ARG]: the client's debugger output in $work/NAME.out, its report file in $work/NAME.file
    (cd "$bin" && KORVANE_REPORT_FILE="$(winepath -w "$work/$1.file" 2>/dev/null)" WINEDEBUG=warn+debugstr${channels:-} \
        wine ./leak_client.exe ${2:-} </dev/null >/dev/null 2>"$work/$1.err")
    echo $? >"$work/$1.rc"
    debug_lines "$work/$1.err" >"$work/$1.out"
}

run plain
report=$(grep -A200 '^korvane: leaks:' "$work/plain.out")
[ "$(cat "$work/plain.rc")" = 0 ] || fail "exit code $(cat "$work/plain.rc")"
diff <(tr -d '\r' <"$work/plain.file" | sed 's/$//') "$work/plain.out" >/dev/null ||
    fail "the report file differs from the debugger output: $(diff <(tr -d '\r' <"$work/plain.file") "$work/plain.out" | head -5)"

# The groups, largest first: header, then the frames of the client's own code.
headers=$(grep '^korvane: leak' <<<"$report")
expect_header() {  # expect_header INDEX REGEX
    local got
    got=$(sed -n "$1p" <<<"$headers")
    grep -Eq "^$2\$" <<<"$got" || fail "header $1: '$got' does not match '$2'"
}
expect_header 1 'korvane: leaks: 8 blocks, 40304 bytes, 5 call stacks'
expect_header 2 'korvane: leak 1 of 5: 1 blocks, 40000 bytes, allocation number [0-9]+, thread [0-9]+'
expect_header 3 'korvane: leak 2 of 5: 3 blocks, 144 bytes, allocation numbers [0-9]+ to [0-9]+, thread [0-9]+'
expect_header 4 'korvane: leak 3 of 5: 2 blocks, 96 bytes, allocation numbers [0-9]+ to [0-9]+, thread [0-9]+'
expect_header 5 'korvane: leak 4 of 5: 1 blocks, 40 bytes, allocation number [0-9]+, thread [0-9]+'
expect_header 6 'korvane: leak 5 of 5: 1 blocks, 24 bytes, allocation number [0-9]+, thread [0-9]+'

group() { awk -v k="$1" '/^korvane: leak [0-9]+ of/ { n++ } n == k && !/^korvane: leak [0-9]+ of/' <<<"$report"; }
expect_frames() {  # expect_frames INDEX FRAME-LINE...
    local index=$1 i=1 got
    shift
    for want in "$@"; do
        got=$(group "$index" | sed -n "${i}p")
        [ "$got" = "$want" ] || fail "group $index, frame $i: expected '$want', got '$got'"
        i=$((i + 1))
    done
}
expect_frames 1 "$(frame heap main)"
expect_frames 2 "$(frame helper MakeNode)" "$(frame menus LoadMenus)" "$(frame main-menus main)"
expect_frames 3 "$(frame helper MakeNode)" "$(frame fonts LoadFonts)" "$(frame main-fonts main)"
expect_frames 4 "$(frame array main)"
expect_frames 5 "$(frame thread LeakOnThisThread)"

number() { sed -n "$1p" <<<"$headers" | sed -E 's/.*allocation numbers? ([0-9]+).*/\1/'; }
last_number() { sed -n "$1p" <<<"$headers" | sed -E 's/.*allocation numbers [0-9]+ to ([0-9]+).*/\1/'; }
thread() { sed -n "$1p" <<<"$headers" | sed -E 's/.*thread ([0-9]+)$/\1/'; }
# The menus' three blocks are handed out one after another, then the fonts'
# two, then the array, then the heap block; the thread's block is its own.
[ $(( $(last_number 3) - $(number 3) )) = 2 ] || fail "the menus' numbers are not three in a row"
[ $(( $(last_number 4) - $(number 4) )) = 1 ] || fail "the fonts' numbers are not two in a row"
[ "$(number 4)" -gt "$(last_number 3)" ] && [ "$(number 5)" -gt "$(last_number 4)" ] &&
    [ "$(number 2)" -gt "$(number 5)" ] || fail "the numbers are not in the order of the calls"
[ "$(thread 2)" = "$(thread 3)" ] && [ "$(thread 6)" != "$(thread 2)" ] || fail "wrong threads"
group 2 | grep -qx '    data at 0x[0-9A-F]\{8\}: 48 65 6C 6C 6F 00 CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD  Hello...........................' ||
    fail "group 2's data line: $(group 2 | grep data)"
group 4 | grep -qx '    data at 0x[0-9A-F]\{8\}: 61 62 63 64 CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD CD  abcd............................' ||
    fail "group 4's data line: $(group 4 | grep data)"
[ "$(grep -c 'AllocateHere\|HandOver' <<<"$report")" = 0 ] || fail "a block released on another thread is listed"

# Stopped at the birth of the array: the same number, its size, its line.
array_number=$(number 5)
(cd "$bin" && KORVANE_BREAK_ON_ALLOC=$array_number WINEDEBUG=warn+debugstr wine ./leak_client.exe \
    </dev/null >/dev/null 2>"$work/break.err")
debug_lines "$work/break.err" >"$work/break.out"
grep -A1 "^korvane: allocation number $array_number (40 bytes)\$" "$work/break.out" | tail -1 |
    grep -qF "$(frame array main)" || fail "KORVANE_BREAK_ON_ALLOC=$array_number: $(grep -A1 'allocation number' "$work/break.out")"

# A block the tracker still watches at exit: the tracker's own memory for it
# (made by Korvane.dll, not the client) is not listed.
run registered registered
watched=$(grep '^korvane: leak' "$work/registered.out")
# (The numbers count from the first block of the run, the MinGW run-time's
# own mallocs among them: the checks below hold them consecutive.)
[ "$watched" = "$(printf 'korvane: leaks: 1 blocks, 32 bytes, 1 call stacks\nkorvane: leak 1 of 1: 1 blocks, 32 bytes, allocation number %s, thread %s' \
    "$(sed -n 's/.*allocation number \([0-9]*\),.*/\1/p' <<<"$watched")" \
    "$(sed -n 's/.*thread \([0-9]*\)$/\1/p' <<<"$watched")")" ] || fail "registered: $watched"
grep -qxF "$(frame registered LeakWatchedBlock)" "$work/registered.out" || fail "registered: the block's line is not listed"

# ExitProcess from a worker while another thread allocates: the exit code
# stands and the report still names the main thread's block.
run busy exit-busy
[ "$(cat "$work/busy.rc")" = 3 ] || fail "exit-busy: exit code $(cat "$work/busy.rc")"
grep -qF "$(frame busy ExitWhileBusy)" "$work/busy.out" || {
    fail "exit-busy: the busy block is not listed"
    cat "$work/busy.out" >&2
}

# A module loaded late, its block leaked from its own function: both its
# frame and its caller's resolve, and no module is loaded once main has
# returned (Wine's loaddll channel names every load).
channels=,+loaddll run late late-module
late_frame="    Z:$(tr '/' '\\' <<<"$debugDir/late_module.cpp")($(grep -n '// leak: late$' "$sources/late_module.cpp" | cut -d: -f1)): LeakFromLateModule"
[ "$(cat "$work/late.rc")" = 0 ] || fail "late-module: exit code $(cat "$work/late.rc")"
expect_late() {
    local got
    got=$(grep -A2 '^korvane: leak 1 of 1: 1 blocks, 12 bytes' "$work/late.out" | sed -n "$1p")
    [ "$got" = "$2" ] || fail "late-module, frame $(($1 - 1)): expected '$2', got '$got'"
}
expect_late 2 "$late_frame"
expect_late 3 "$(frame late-call LeakFromLateModule)"
grep -aq 'OutputDebugStringA "leak_client: main returns' "$work/late.err" || fail "late-module: no end of main"
loads=$(sed -n '/OutputDebugStringA "leak_client: main returns/,$p' "$work/late.err" | grep -a -c 'loaddll:.*Loaded')
[ "$loads" = 0 ] || fail "late-module: $loads modules loaded at exit, during the report"

# One line, several call instructions (four of an unrolled loop, two `new`s
# in one statement; leak_client's build keeps them apart): one group a line.
run one-line one-line
[ "$(cat "$work/one-line.rc")" = 0 ] || fail "one-line: exit code $(cat "$work/one-line.rc")"
report=$(grep -A200 '^korvane: leaks:' "$work/one-line.out")
headers=$(grep '^korvane: leak' <<<"$report")
expect_header 1 'korvane: leaks: 6 blocks, 160 bytes, 2 call stacks'
expect_header 2 'korvane: leak 1 of 2: 4 blocks, 128 bytes, allocation numbers [0-9]+ to [0-9]+, thread [0-9]+'
expect_header 3 'korvane: leak 2 of 2: 2 blocks, 32 bytes, allocation numbers [0-9]+ to [0-9]+, thread [0-9]+'
# consecutive: the unrolled four, then the pair
read -r a b c d < <(sed -n '2,3s/.*allocation numbers \([0-9]*\) to \([0-9]*\),.*/\1 \2/p' <<<"$headers" | tr '\n' ' ')
[ "$((b - a))" = 3 ] && [ "$c" = "$((b + 1))" ] && [ "$((d - c))" = 1 ] || fail "one-line: numbers $a to $b, $c to $d"
expect_frames 1 "$(frame unrolled LeakAtOneLine)"
expect_frames 2 "$(frame pair LeakAtOneLine)"

# 2,300 blocks of 1,000,000 bytes in a large-address-aware program.
run huge huge
[ "$(cat "$work/huge.rc")" = 0 ] || fail "huge: exit code $(cat "$work/huge.rc") (4: the memory was refused)"
headers=$(grep '^korvane: leak' "$work/huge.out")
expect_header 1 'korvane: leaks: 2300 blocks, 2300000000 bytes, 1 call stacks'
expect_header 2 'korvane: leak 1 of 1: 2300 blocks, 2300000000 bytes, allocation numbers [0-9]+ to [0-9]+, thread [0-9]+'
read -r a b < <(sed -n '2s/.*allocation numbers \([0-9]*\) to \([0-9]*\),.*/\1 \2/p' <<<"$headers")
[ "$((b - a))" = 2299 ] || fail "huge: numbers $a to $b"

[ $status -eq 0 ] || { echo "--- the report:" >&2; cat "$work/plain.out" >&2; }
exit $status
