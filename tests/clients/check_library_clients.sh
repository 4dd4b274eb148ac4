#!/bin/bash
# Programs that use real libraries (pugixml.dll, malloc and free; tinyxml2,
# new and delete) on the checked DLL, one case a run. Correct use: the
# program prints nothing and the DLL says only "no leaks". A leaked document:
# the totals, the document object at the program's line, and the library's
# own blocks (the copy of the text, the nodes' pages) listed with the
# program's line in their stacks; so too with pugixml.dll stripped and with
# tinyxml2 as a DLL of its own (folders stripped and tinyxml2_dll). A fault in the program's use of the
# library: its message, the program's line in the offending stack and in the
# allocation's (and the first release's), the counts, and no leak. The
# lines are those marked "// case: NAME" in the clients. SOURCE_DEBUG_DIR is
# this folder as the programs' debug information names it.
#   check_library_clients.sh CHECKED_BIN_DIR SOURCE_DIR SOURCE_DEBUG_DIR
set -uo pipefail
bin=$1 sources=$2 debugDir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
dos() { echo "Z:$(tr '/' '\\' <<<"$debugDir/$1")"; }
line_of() { grep -n "// case: $2\$" "$sources/$1" | cut -d: -f1; }
# frame PROGRAM MARK FUNCTION: the program's frame at its marked line.
frame() { echo "$(dos "$1_client.cpp")($(line_of "$1_client.cpp" "$2")): $3"; }

debug_lines() {
    grep -a 'OutputDebugStringA "' "$1" | sed -e 's/^.*OutputDebugStringA "//' -e 's/\\n"$//' -e 's/\\\\/\\/g' | tr -d '\r'
}

run() {  # run PROGRAM CASE [FOLDER]: the debugger output in $work/[FOLDER-]PROGRAM-CASE.out
    local name="${3:+$3-}$1-$2"
    (cd "$bin/${3:-.}" && WINEDEBUG=warn+debugstr wine "./$1_client.exe" "$2" </dev/null >"$work/$name.stdout" 2>"$work/$name.err")
    echo $? >"$work/$name.rc"
    debug_lines "$work/$name.err" >"$work/$name.out"
    [ "$(cat "$work/$name.rc")" = 0 ] || fail "$name: exit code $(cat "$work/$name.rc")"
    [ ! -s "$work/$name.stdout" ] || fail "$name: the client says: $(head -3 "$work/$name.stdout")"
    grep -q 'Unhandled exception: ' "$work/$name.err" && fail "$name: crashed"
}
has() {  # has NAME LINE: the exact line is in NAME's output
    grep -qxF -- "$2" "$work/$1.out" || fail "$1: no line '$2'"
}
# The lines of the report that begins with the message matching REGEX, up to
# the next "korvane:" line: the offending stack, then "allocated by" and its.
report_of() {  # report_of NAME REGEX
    local at
    at=$(grep -Enm1 "^korvane: $2\$" "$work/$1.out" | cut -d: -f1)
    [ -n "$at" ] || return 0
    tail -n +"$((at + 1))" "$work/$1.out" | awk '/^korvane: / { exit } { print }'
}
# Of such a report, the stack that follows the line HEAD (none: the first).
stack_of() {  # stack_of HEAD < report
    if [ -z "$1" ]; then awk '/^    [^ ]/ && !/^    (allocated|released) by/ { print; next } { exit }'
    else HEAD="$1" awk 'index($0, ENVIRON["HEAD"]) == 1 { on = 1; next } on && /^        / { print; next } on { exit }'; fi
}

# ---- Correct use: nothing but "no leaks" -----------------------------------
for program in pugixml tinyxml2; do
    run $program clean
    grep '^korvane: ' "$work/$program-clean.out" | grep -vxF 'korvane: no leaks' >"$work/said" &&
        fail "$program-clean: $(head -3 "$work/said")"
    has $program-clean "korvane: no leaks"
done

# ---- Leaked documents --------------------------------------------------------
# FOLDER|PROGRAM|totals line|the library's innermost frame: the document
# object's group is its one block at the program's "leak-object" line; every
# other group is the library's (its innermost frame begins so: the library's
# source, or its module and offset) and passes through the program's "leak-parse" line;
# GROUPS of them, BLOCKS blocks.
while IFS='|' read -r folder program totals library groups blocks; do
    run $program leak $folder
    name=$folder-$program-leak
    has $name "$totals"
    object=$(frame $program leak-object LeakedDocument)
    grep -A1 -E '^korvane: leak [0-9]+ of [0-9]+: 1 blocks, [0-9]+ bytes, allocation number' "$work/$name.out" |
        grep -qxF -- "    $object" || fail "$name: no group of one block at '$object'"
    parse="    $(frame $program leak-parse LeakedDocument)"
    LIB="$library" PARSE="$parse" awk '
        BEGIN { lib = ENVIRON["LIB"]; parse = ENVIRON["PARSE"] }
        /^korvane: leak [0-9]+ of/ { close_group(); head = $0; first = ""; through = 0; next }
        /^    [^ ]/ && first == "" { first = $0 }
        $0 == parse { through = 1 }
        function close_group() {
            if (head != "" && index(first, "    " lib) == 1) { if (!through) bad++; n++; split(head, w, " "); b += w[6] }
        }
        END { close_group(); print n + 0, b + 0, bad + 0 }' "$work/$name.out" >"$work/groups"
    read -r gotGroups gotBlocks notThrough <"$work/groups"
    [ "$gotGroups $gotBlocks" = "$groups $blocks" ] ||
        fail "$name: $gotGroups groups of $gotBlocks blocks made in $library, not $groups of $blocks"
    [ "$notThrough" = 0 ] || fail "$name: $notThrough of the library's groups do not name '$parse'"
done <<'CASES'
.|pugixml|korvane: leaks: 4 blocks, 88895 bytes, 3 call stacks|Z:\checkout\build\third-party\pugixml\|2|3
.|tinyxml2|korvane: leaks: 18 blocks, 78603 bytes, 9 call stacks|Z:\checkout\build\third-party\tinyxml2\|8|17
stripped|pugixml|korvane: leaks: 4 blocks, 88895 bytes, 3 call stacks|pugixml.dll+0x|2|3
tinyxml2_dll|tinyxml2|korvane: leaks: 18 blocks, 78603 bytes, 7 call stacks|tinyxml2.dll+0x|6|17
CASES

# ---- The program's faults ---------------------------------------------------
# PROGRAM|CASE|message|offending frame (MARK FUNCTION)|allocation's frame|
# first release's frame (or -)|what the counts line ends with
counts="korvane: misuse counts: double delete 0, invalid delete 0, write after delete 0, corrupted link 0, write past the end"
while IFS='|' read -r program case message offending allocated released tail; do
    run $program $case
    name=$program-$case
    report_of $name "$message" >"$work/report"
    [ -s "$work/report" ] || fail "$name: no message '$message'"
    stack_of "" <"$work/report" | grep -qxF -- "    $(frame $program $offending)" ||
        fail "$name: the offending stack does not name $offending"
    stack_of "    allocated by thread" <"$work/report" | grep -qxF -- "        $(frame $program $allocated)" ||
        fail "$name: the allocation's stack does not name $allocated"
    if [ "$released" != - ]; then
        stack_of "    released by thread" <"$work/report" | grep -qxF -- "        $(frame $program $released)" ||
            fail "$name: the first release's stack does not name $released"
    fi
    has $name "$counts $tail"
    has $name "korvane: no leaks"
done <<'CASES'
pugixml|delete|mismatched release of 0x[0-9A-F]{8}: a block from malloc given to delete|save-delete SaveGivenToDelete|save-buffer LibraryBufferWriter::Grow|-|0, mismatched release 1, double free 0, invalid free 0
pugixml|double-free|double free of 0x[0-9A-F]{8}: the heap block \(23158 bytes\) is already released; ignored|owned-reset OwnedBufferFreedTwice|copy LibraryCopy|owned-free OwnedBufferFreedTwice|0, mismatched release 0, double free 1, invalid free 0
pugixml|overrun|write past the end of the 21-byte block at 0x[0-9A-F]{8} \(heap block, 37 bytes\): 1 byte changed, the first at offset 21|overrun-reset OverrunBufferTheLibraryReads|overrun OverrunBufferTheLibraryReads|-|1
CASES
exit $status
