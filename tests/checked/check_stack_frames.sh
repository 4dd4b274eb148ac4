#!/bin/bash
# KORVANE_STACK_FRAMES on the checked DLL: the leak report of a block made
# 41 calls deep (deep_stack_client.cpp) lists as many of its frames as the
# variable says, 16 without it, and all of them under 64; a value out of
# its range is named and the default taken. The frames below main are
# printed only with KORVANE_FULL_STACKS=1.
#   check_stack_frames.sh CHECKED_BIN_DIR SOURCE_DIR SOURCE_DEBUG_DIR
set -uo pipefail
bin=$1 sources=$2 debugDir=$3
dos="Z:$(tr '/' '\\' <<<"$debugDir/deep_stack_client.cpp")"
line_of() { grep -n "// leak: $1\$" "$sources/deep_stack_client.cpp" | cut -d: -f1; }
descend="    $dos($(line_of descend)): Descend"
main="    $dos($(line_of main)): main"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# The debugger output as Wine's debugstr channel echoes it, unescaped.
debug_lines() {
    grep -a 'OutputDebugStringA "' "$1" | sed -e 's/^.*OutputDebugStringA "//' -e 's/\\n"$//' -e 's/\\\\/\\/g' | tr -d '\r'
}

# frames SETTING: the leaked group's frame lines, with KORVANE_STACK_FRAMES=SETTING
# (unset when empty); the whole output in $work/SETTING.out.
frames() {
    local out="$work/${1:-unset}.out"
    (cd "$bin" && if [ -n "$1" ]; then export KORVANE_STACK_FRAMES=$1; fi
        WINEDEBUG=warn+debugstr wine ./deep_stack_client.exe </dev/null >/dev/null 2>"$out.err")
    debug_lines "$out.err" >"$out"
    sed -n '/^korvane: leak 1 of 1: 1 blocks, 24 bytes/,/^    data at /p' "$out" | sed '1d;$d'
}

expect() {  # expect SETTING COUNT [LAST-FRAME]: COUNT frames, all Descend but LAST-FRAME
    local got count calls=$2
    got=$(frames "$1")
    count=$(grep -c '' <<<"$got")
    [ -n "$got" ] || count=0
    [ -z "${3:-}" ] || calls=$(($2 - 1))
    [ "$count" -eq "$2" ] || fail "KORVANE_STACK_FRAMES=${1:-(unset)}: $count frames, not $2"
    [ "$(head -n "$calls" <<<"$got" | grep -cvxF "$descend")" = 0 ] ||
        fail "KORVANE_STACK_FRAMES=${1:-(unset)}: not every frame is '$descend'"
    [ -z "${3:-}" ] || [ "$(sed -n "$2p" <<<"$got")" = "$3" ] ||
        fail "KORVANE_STACK_FRAMES=${1:-(unset)}: frame $2 is '$(sed -n "$2p" <<<"$got")', not '$3'"
}

expect "" 16
expect 1 1
expect 3 3
expect 42 42 "$main"
# 64: every frame kept, printed out to main; with KORVANE_FULL_STACKS=1 out
# to the thread's start, the 41 calls and main first.
expect 64 42 "$main"
got=$(export KORVANE_FULL_STACKS=1; frames 64)
[ "$(head -41 <<<"$got" | grep -cxF "$descend")" = 41 ] && [ "$(sed -n 42p <<<"$got")" = "$main" ] ||
    fail "KORVANE_STACK_FRAMES=64: the 41 calls and main are not the first frames"
[ "$(grep -c '' <<<"$got")" -gt 42 ] || fail "KORVANE_STACK_FRAMES=64, KORVANE_FULL_STACKS=1: nothing beyond main"
for bad in 0 65 x; do
    expect "$bad" 16
    grep -qxF "korvane: KORVANE_STACK_FRAMES=$bad is not a number from 1 to 64; the default 16 is taken" "$work/$bad.out" ||
        fail "KORVANE_STACK_FRAMES=$bad: no line naming the value"
done
[ $status -eq 0 ] && echo "the frames kept follow KORVANE_STACK_FRAMES"
exit $status
