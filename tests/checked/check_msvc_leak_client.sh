#!/bin/bash
# msvc_leak_client (MSVC-ABI, with its PDB) on the checked DLL: the report
# lists its two leaks, largest first, with their counts, bytes, allocation
# numbers and threads (the ids the client writes), and their frames at the
# lines marked "// leak:" in msvc_leak_client.cpp, resolved from the PDB.
#   check_msvc_leak_client.sh CHECKED_BIN_DIR
set -uo pipefail
bin=$1
source_file="$(dirname "$0")/msvc_leak_client.cpp"
dos="Z:$(realpath "$source_file" | tr '/' '\\')"
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
line_of() { grep -n "// leak: $1\$" "$source_file" | cut -d: -f1; }

err=$(mktemp)
trap 'rm -f "$err"' EXIT
(cd "$bin" && WINEDEBUG=warn+debugstr wine ./msvc_leak_client.exe </dev/null >/dev/null 2>"$err")
rc=$?
out=$(grep -a 'OutputDebugStringA "' "$err" | sed -e 's/^.*OutputDebugStringA "//' -e 's/\\n"$//' -e 's/\\\\/\\/g' | tr -d '\r')
[ $rc = 0 ] || fail "exit code $rc"
main=$(sed -n 's/^msvc_leak_client: main thread \([0-9]*\)$/\1/p' <<<"$out")
worker=$(sed -n 's/^msvc_leak_client: worker thread \([0-9]*\)$/\1/p' <<<"$out")
[ -n "$main" ] && [ -n "$worker" ] || fail "the client's thread ids are missing"

expect_after() {  # expect_after HEADER OFFSET LINE: the line OFFSET lines below HEADER
    local got
    got=$(grep -A"$2" -xF "$1" <<<"$out" | sed -n "$(($2 + 1))p")
    [ "$got" = "$3" ] || fail "below '$1', line $2: expected '$3', got '$got'"
}
grep -qxF 'korvane: leaks: 4 blocks, 220 bytes, 2 call stacks' <<<"$out" || fail "no summary of 4 blocks, 220 bytes, 2 stacks"
three="korvane: leak 1 of 2: 3 blocks, 120 bytes, allocation numbers 1 to 3, thread $main"
one="korvane: leak 2 of 2: 1 blocks, 100 bytes, allocation number 4, thread $worker"
grep -qxF "$three" <<<"$out" || fail "no line '$three'"
grep -qxF "$one" <<<"$out" || fail "no line '$one'"
expect_after "$three" 1 "    $dos($(line_of three)): \`anonymous namespace'::LeakThree"
expect_after "$three" 2 "    $dos($(line_of main)): ClientMain"
expect_after "$one" 1 "    $dos($(line_of worker)): \`anonymous namespace'::LeakOnThisThread"
[ $status -eq 0 ] || { echo "--- the debugger output:" >&2; echo "$out" >&2; }
exit $status
