#!/bin/bash
# stripped_client on the checked DLL: the frames of stripped_module.dll,
# built without debug information and stripped, print as
# "stripped_module.dll+0xOFFSET: EXPORT" in a misuse's stack and its story,
# a leak's and a fault's, EXPORT the export at or below the offset ("?"
# below every export), each offset checked against the DLL's export table.
# Under korvane-monitor the capture parser reads them back (the JSON's
# module, offset and function); a suppression rule on the module's name
# silences the misuse and the leak. SOURCE_DEBUG_DIR is this folder as the
# program's debug information names it.
#   check_stripped_client.sh CHECKED_BIN_DIR SOURCE_DIR SOURCE_DEBUG_DIR OBJDUMP
set -uo pipefail
bin=$1 sources=$2 debugDir=$3 objdump=$4
source_file="$sources/stripped_client.cpp"
dos="Z:$(tr '/' '\\' <<<"$debugDir/stripped_client.cpp")"
status=0
fail() { echo "FAIL [$case]: $*" >&2; status=1; }
line_of() { grep -n "// stripped: $1\$" "$source_file" | cut -d: -f1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The export table: "NAME RVA" a line, RVAs in decimal.
exports=$("$objdump" -p "$bin/stripped_module.dll" | awk '
    /^Export Address Table -- / { table = "rva"; next }
    /^\[Ordinal\/Name Pointer\] Table/ { table = "name"; next }
    /^$/ { table = "" }
    table == "rva" && /Export RVA/ { gsub(/[][]/, " "); rva[$1] = $(NF - 2) }
    table == "name" { gsub(/[][]/, " "); name[$1] = $2 }
    END { for (i in name) print name[i], rva[i] }' | while read -r name rva; do echo "$name $((16#$rva))"; done)
rva_of() { awk -v n="$1" '$1 == n { print $2 }' <<<"$exports"; }
lowest=$(awk 'NR == 1 || $2 < low { low = $2 } END { print low }' <<<"$exports")
[ "$(wc -l <<<"$exports")" = 4 ] || { case=exports; fail "not four exports in stripped_module.dll: $exports"; }

# The checked DLL's messages, from KORVANE_REPORT_FILE.
run() {  # run CASE [VAR=VALUE...]
    case=$1
    shift
    rm -f "$work/report"
    (cd "$bin" && env "$@" KORVANE_REPORT_FILE="$work/report" WINEDEBUG=-all \
        wine ./stripped_client.exe "$case" </dev/null >"$work/stdout" 2>/dev/null)
    out=$([ -f "$work/report" ] && tr -d '\r' <"$work/report")
}
# expect_module_frame LINE EXPORT: LINE is the module form, its export
# EXPORT ("?": below every export) and its offset at or above that export's
# address and below every export above it.
expect_module_frame() {
    local line=$1 export=$2 offset rva
    [[ "$line" =~ ^\ +stripped_module\.dll\+0x([0-9A-F]+):\ (.*)$ ]] || { fail "not the module form: '$line'"; return; }
    offset=$((16#${BASH_REMATCH[1]}))
    [ "${BASH_REMATCH[2]}" = "$export" ] || fail "'$line' does not name $export"
    if [ "$export" = "?" ]; then
        [ "$offset" -lt "$lowest" ] || fail "'$line' is not below every export"
        return
    fi
    rva=$(rva_of "$export")
    [ "$offset" -ge "$rva" ] || fail "'$line' lies below $export's address $rva"
    awk -v o="$offset" -v r="$rva" '$2 > r && $2 <= o { bad = 1 } END { exit bad }' <<<"$exports" ||
        fail "'$line': another export lies between $export and the offset"
}
after() {  # after REGEX N: the N-th line after the first line matching REGEX
    local at
    at=$(grep -En "$1" <<<"$out" | head -1 | cut -d: -f1)
    [ -n "$at" ] && sed -n "$((at + $2))p" <<<"$out"
}
hex='0x[0-9A-F]{8}'
double="^korvane: double delete of $hex: "

run double
expect_module_frame "$(after "$double" 1)" StrippedReleaseTwice
[ "$(after "$double" 2)" = "    $dos($(line_of double)): main" ] || fail "the stack does not go on to main: $(after "$double" 2)"
expect_module_frame "$(after '^    released by thread' 1)" StrippedReleaseTwice
grep -q '?(0): ?' <<<"$out" && fail "an unresolved frame in the old form"

run unnamed
expect_module_frame "$(after "$double" 1)" "?"
expect_module_frame "$(after "$double" 2)" StrippedReleaseUnnamed

run leak
expect_module_frame "$(after '^korvane: leak 1 of 1: ' 1)" StrippedKeep
[ "$(after '^korvane: leak 1 of 1: ' 2)" = "    $dos($(line_of leak)): main" ] || fail "the leak's stack does not go on to main"

run fault KORVANE_GUARD_PAGES=1
fault="^korvane: invalid write at $hex: 0 bytes past the end of the 24-byte block at $hex\$"
expect_module_frame "$(after "$fault" 1)" StrippedWriteAt
grep -q "went on" "$work/stdout" && fail "the process went on after the fault"

# Read back by the capture parser: the JSON's leak frame and misuse stack.
case=monitor
(cd "$bin" && WINEDEBUG=-all wine ./korvane-monitor.exe --json "$work/leak.json" ./stripped_client.exe leak \
    </dev/null >/dev/null 2>&1)
frame=$(tr -d '\r\n' <"$work/leak.json" | grep -oE '\{"module": *"stripped_module\.dll", *"offset": *[0-9]+, *"function": *"[^"]*"\}')
[ -n "$frame" ] || fail "no module frame in the JSON's leak group"
offset=$(sed -E 's/.*"offset": *([0-9]+).*/\1/' <<<"$frame")
expect_module_frame "    stripped_module.dll+0x$(printf '%X' "${offset:-0}"): $(sed -E 's/.*"function": *"([^"]*)".*/\1/' <<<"$frame")" \
    StrippedKeep
(cd "$bin" && WINEDEBUG=-all wine ./korvane-monitor.exe --json "$work/double.json" ./stripped_client.exe double \
    </dev/null >/dev/null 2>&1)
tr -d '\r\n' <"$work/double.json" | grep -qE '"stack": *\[ *"stripped_module\.dll\+0x[0-9A-F]+: StrippedReleaseTwice"' ||
    fail "the JSON's misuse stack does not start at the DLL's frame"

# A rule on the module's name (letters in either case) silences both.
rules="$work/rules.txt"
printf '%s\n' 'double delete: Stripped_Module.DLL' 'leak: stripped_module.dll' >"$rules"
rules_dos="Z:$(tr '/' '\\' <<<"$rules")"
run double KORVANE_SUPPRESS="$rules_dos"
grep -Eq "$double" <<<"$out" && fail "suppressed by module: the double delete was written"
grep -qxF "korvane: 1 reports suppressed by $rules_dos" <<<"$out" || fail "suppressed by module: no count line"
run leak KORVANE_SUPPRESS="$rules_dos"
grep -qxF "korvane: no leaks" <<<"$out" || fail "suppressed by module: the leak was listed"
grep -qxF "korvane: 1 reports suppressed by $rules_dos" <<<"$out" || fail "suppressed by module: no count line"
exit $status
