#!/bin/bash
# heap_watch_client on the checked DLL: each block of malloc's kin leaked in
# the program and in a DLL loaded later is listed at its own line; a clean
# run (the run-time's own blocks freed too) says nothing but "no leaks", and
# so does a DLL's own new and delete (own_new_module.dll) paired with the
# program's; KORVANE_WATCH_MALLOC=0 lists none of them; each mismatch (new and new[]
# on pool and heap blocks too), the double free, the invalid free and an
# overrun (past an end that _expand moved too) are named with their stacks
# and counted, and leave no leak; with KORVANE_GUARD_PAGES=1, where every
# block is a guarded one, the same, and the clean run stays silent; and an
# overrun of a malloc'ed block faults at the write. SOURCE_DEBUG_DIR is this folder as the
# programs' debug information names it.
#   check_heap_watch.sh CHECKED_BIN_DIR SOURCE_DIR SOURCE_DEBUG_DIR
set -uo pipefail
bin=$1 sources=$2 debugDir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
dos() { echo "Z:$(tr '/' '\\' <<<"$debugDir/$1")"; }
line_of() { grep -n "// watch: $2\$" "$sources/$1" | cut -d: -f1; }
client_frame() { echo "$(dos heap_watch_client.cpp)($(line_of heap_watch_client.cpp "$1")): $2"; }

debug_lines() {
    grep -a 'OutputDebugStringA "' "$1" | sed -e 's/^.*OutputDebugStringA "//' -e 's/\\n"$//' -e 's/\\\\/\\/g' | tr -d '\r'
}

# run NAME CASE [VARIABLE=VALUE]: the debugger output in $work/NAME.out, of
# $program (heap_watch_client by default)
run() {
    (cd "$bin" && env ${3:-KORVANE_X=} WINEDEBUG=warn+debugstr wine "./${program:-heap_watch_client}.exe" "$2" </dev/null \
        >"$work/$1.stdout" 2>"$work/$1.err")
    echo $? >"$work/$1.rc"
    debug_lines "$work/$1.err" >"$work/$1.out"
    [ "$(cat "$work/$1.rc")" = 0 ] || fail "$1: exit code $(cat "$work/$1.rc")"
    [ ! -s "$work/$1.stdout" ] || fail "$1: the client says: $(head -3 "$work/$1.stdout")"
}
has() {  # has NAME LINE: the exact line is in NAME's output
    grep -qxF -- "$2" "$work/$1.out" || fail "$1: no line '$2'"
}
# The group whose first frame is FRAME: its header's block count and bytes.
expect_leak() {  # expect_leak NAME FRAME BYTES
    grep -B1 -xF -- "    $2" "$work/$1.out" | grep -Eq "^korvane: leak [0-9]+ of [0-9]+: 1 blocks, $3 bytes," ||
        fail "$1: no leak of $3 bytes at '$2'"
}

run leaks leaks
expect_leak leaks "$(client_frame malloc Leaks)" 40
expect_leak leaks "$(client_frame strdup Leaks)" 11
expect_leak leaks "$(client_frame calloc Leaks)" 24
expect_leak leaks "$(client_frame realloc Leaks)" 64
expect_leak leaks "$(dos heap_watch_module.cpp)($(line_of heap_watch_module.cpp late)): MallocFromLateModule" 56
has leaks "korvane: leaks: 5 blocks, 195 bytes, 5 call stacks"

for guard in 0 1; do
    run clean-$guard clean KORVANE_GUARD_PAGES=$guard
    grep -q '^korvane: \(misuse counts\|leaks:\|mismatched\|double\|invalid\|write\)' "$work/clean-$guard.out" &&
        fail "clean-$guard: $(grep '^korvane: ' "$work/clean-$guard.out" | head -3)"
    has clean-$guard "korvane: no leaks"
done

# own_new_module.dll's own new and delete, paired with the program's both
# ways: silent, every block guarded or none. The program's malloc'ed block
# given to the module's delete is named, at the program's call.
own_frame() { echo "$(dos own_operators_client.cpp)($(grep -n "// own: $1\$" "$sources/own_operators_client.cpp" | cut -d: -f1)): $2"; }
for guard in 0 1; do
    program=own_operators_client run own-$guard paired KORVANE_GUARD_PAGES=$guard
    grep -q '^korvane: \(misuse counts\|leaks:\|mismatched\|double\|invalid\|write\)' "$work/own-$guard.out" &&
        fail "own-$guard: $(grep '^korvane: ' "$work/own-$guard.out" | head -3)"
    has own-$guard "korvane: no leaks"
    name=own-malloc-$guard
    program=own_operators_client run $name malloc-delete KORVANE_GUARD_PAGES=$guard
    after=$(grep -EA40 '^korvane: mismatched release of 0x[0-9A-F]{8}: a block from malloc given to delete$' "$work/$name.out")
    [ -n "$after" ] || fail "$name: no mismatch named"
    grep -qxF -- "    $(own_frame release MallocToOwnDelete)" <<<"$after" || fail "$name: no offending frame"
    grep -qxF -- "        $(own_frame alloc MallocToOwnDelete)" <<<"$after" || fail "$name: no allocation frame"
    has $name "korvane: misuse counts: double delete 0, invalid delete 0, write after delete 0, corrupted link 0, write past the end 0, mismatched release 1, double free 0, invalid free 0"
    has $name "korvane: no leaks"
done

# own_new_module.dll loaded later by LoadLibrary, as a plug-in: what its
# run-time makes for itself while the loader initialises it is not listed;
# a block it makes for the program at the program's call is.
late_frame="$(dos late_own_module_client.cpp)($(grep -n "// late: leak\$" "$sources/late_own_module_client.cpp" | cut -d: -f1)): Kept"
program=late_own_module_client run late-clean clean
grep -q '^korvane: \(misuse counts\|leaks:\|mismatched\|double\|invalid\|write\)' "$work/late-clean.out" &&
    fail "late-clean: $(grep '^korvane: ' "$work/late-clean.out" | head -3)"
has late-clean "korvane: no leaks"
program=late_own_module_client run late-leak leak
has late-leak "korvane: leaks: 1 blocks, 4 bytes, 1 call stacks"
grep -qxF -- "    $late_frame" "$work/late-leak.out" || fail "late-leak: no frame '$late_frame'"

run off leaks KORVANE_WATCH_MALLOC=0
! grep -q '^korvane: leak' "$work/off.out" || fail "off: $(grep '^korvane: leak' "$work/off.out" | head -2)"

# The start-up's line, then one for the DLL loaded later (a module seen
# before is not listed again).
run verbose leaks KORVANE_WATCH_MALLOC=verbose
grep -Eq '^korvane: heap watch: heap_watch_client\.exe \(.*\bmalloc\b.*\)$' "$work/verbose.out" ||
    fail "verbose: no line lists the program's redirected imports"
grep -Eq '^korvane: heap watch: heap_watch_module\.dll \(.*\bmalloc\b.*\)$' "$work/verbose.out" ||
    fail "verbose: no line lists the late DLL's redirected imports"

# The misuses: CASE, message, the offending call's frame, the allocation's
# frame, what the counts line ends with; each run as it is and with every
# block guarded (aligned blocks never are; the pool's sizes then are).
counts="korvane: misuse counts: double delete 0, invalid delete 0, write after delete 0, corrupted link 0, write past the end"
while IFS='|' read -r case message offending allocated tail; do
    for guard in 0 1; do
        name=$case-$guard
        run "$name" "$case" KORVANE_GUARD_PAGES=$guard
        grep -Eq "^korvane: $message$" "$work/$name.out" || fail "$name: no message '$message'"
        after=$(grep -EA40 "^korvane: $message$" "$work/$name.out")
        grep -qxF -- "    $(client_frame ${offending})" <<<"$after" || fail "$name: no offending frame $offending"
        grep -qxF -- "        $(client_frame ${allocated})" <<<"$after" || fail "$name: no allocation frame $allocated"
        has "$name" "$counts $tail"
        has "$name" "korvane: no leaks"
    done
done <<'CASES'
malloc-delete|mismatched release of 0x[0-9A-F]{8}: a block from malloc given to delete|mismatch-release MallocToDelete|mismatch-alloc MallocToDelete|0, mismatched release 1, double free 0, invalid free 0
new-free|mismatched release of 0x[0-9A-F]{8}: a block from new\[\] given to free|new-release NewToFree|new-alloc NewToFree|0, mismatched release 1, double free 0, invalid free 0
new-delete-array|mismatched release of 0x[0-9A-F]{8}: a block from new given to delete\[\]|new-array-release NewToDeleteArray|new-array-alloc NewToDeleteArray|0, mismatched release 1, double free 0, invalid free 0
new-array-delete|mismatched release of 0x[0-9A-F]{8}: a block from new\[\] given to delete|array-release NewArrayToDelete|array-alloc NewArrayToDelete|0, mismatched release 1, double free 0, invalid free 0
pool-new-delete-array|mismatched release of 0x[0-9A-F]{8}: a block from new given to delete\[\]|pool-new-release PoolNewToDeleteArray|pool-new-alloc PoolNewToDeleteArray|0, mismatched release 1, double free 0, invalid free 0
pool-new-array-delete|mismatched release of 0x[0-9A-F]{8}: a block from new\[\] given to delete|pool-array-release PoolNewArrayToDelete|pool-array-alloc PoolNewArrayToDelete|0, mismatched release 1, double free 0, invalid free 0
pool-new-array-free|mismatched release of 0x[0-9A-F]{8}: a block from new\[\] given to free|pool-free-release PoolNewArrayToFree|pool-free-alloc PoolNewArrayToFree|0, mismatched release 1, double free 0, invalid free 0
aligned-free|mismatched release of 0x[0-9A-F]{8}: a block from _aligned_malloc given to free|aligned-release AlignedToFree|aligned-alloc AlignedToFree|0, mismatched release 1, double free 0, invalid free 0
double-free|double free of 0x[0-9A-F]{8}: the [a-z]+ block \(32 bytes\) is already released; ignored|double-second DoubleFree|double-alloc DoubleFree|0, mismatched release 0, double free 1, invalid free 0
overrun|write past the end of the 20-byte block at 0x[0-9A-F]{8} \([a-z]+ block, [0-9]+ bytes\): 1 byte changed, the first at offset 20|overrun-found Overrun|overrun-alloc Overrun|1
expand-overrun|write past the end of the 20-byte block at 0x[0-9A-F]{8} \([a-z]+ block, [0-9]+ bytes\): 1 byte changed, the first at offset 20|expand-found ExpandThenOverrun|expand-alloc ExpandThenOverrun|1
CASES

# The double free's third stack: the first release.
for guard in 0 1; do
    grep -A30 '^    released by thread' "$work/double-free-$guard.out" |
        grep -qxF -- "        $(client_frame double-first DoubleFree)" || fail "double-free-$guard: no first release's stack"
done
run invalid-free invalid-free
grep -Eq '^korvane: invalid free of 0x[0-9A-F]{8}: not a block of the C run-time heap; ignored$' "$work/invalid-free.out" ||
    fail "invalid-free: no message"
grep -qxF -- "    $(client_frame invalid InvalidFree)" "$work/invalid-free.out" || fail "invalid-free: no stack"
has invalid-free "$counts 0, mismatched release 0, double free 0, invalid free 1"
# With every block guarded, a write past a malloc'ed block's 8-byte bound
# is caught at the instruction (the process then dies of the fault).
(cd "$bin" && KORVANE_GUARD_PAGES=1 WINEDEBUG=warn+debugstr wine ./heap_watch_client.exe overrun-page </dev/null \
    >/dev/null 2>"$work/page.err")
debug_lines "$work/page.err" >"$work/page.out"
grep -Eq '^korvane: invalid write at 0x[0-9A-F]{8}: 0 bytes past the end of the 24-byte block at 0x[0-9A-F]{8}$' \
    "$work/page.out" || fail "overrun-page: no fault report"
grep -qxF -- "    $(client_frame page-write OverrunPage)" "$work/page.out" || fail "overrun-page: not at the write"
grep -qxF -- "        $(client_frame page-alloc OverrunPage)" "$work/page.out" || fail "overrun-page: no allocation"
exit $status
