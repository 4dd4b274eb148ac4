#!/bin/bash
# places_client on the checked DLL: one full report per place, the rest
# counted; KORVANE_REPORT_ALL=1 writes them all; a suppression file that
# silences one of two leaks and one misuse kind, with a rule that is not
# one, its count lines, and korvane-monitor's leak gate counting only the
# leak left. SOURCE_DEBUG_DIR is this folder as the program's debug
# information names it.
#   check_places_client.sh CHECKED_BIN_DIR SOURCE_DIR SOURCE_DEBUG_DIR
set -uo pipefail
bin=$1 sources=$2 debugDir=$3
source_file="$sources/places_client.cpp"
dos="Z:$(tr '/' '\\' <<<"$debugDir/places_client.cpp")"
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
line_of() { grep -n "// places: $1\$" "$source_file" | cut -d: -f1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The debugger output as Wine's debugstr channel echoes it, unescaped.
run() {  # run [VARIABLE=VALUE...] -- ARGUMENTS
    local vars=()
    while [ "$1" != "--" ]; do vars+=("$1"); shift; done
    shift
    (cd "$bin" && env "${vars[@]}" WINEDEBUG=warn+debugstr wine ./places_client.exe "$@" </dev/null 2>&1 >/dev/null) |
        grep -a 'OutputDebugStringA "' | sed -e 's/^.*OutputDebugStringA "//' -e 's/\\n"$//' -e 's/\\\\/\\/g' | tr -d '\r'
}
count_of() { grep -Ec "$1" <<<"$out"; }
expect_line() { grep -qxF "$1" <<<"$out" || fail "$2: no line '$1'"; }
counts() {  # counts DOUBLE INVALID
    echo "korvane: misuse counts: double delete $1, invalid delete $2, write after delete 0, corrupted link 0, write past the end 0"
}
double='^korvane: double delete of 0x[0-9A-F]{8}: '
invalid='^korvane: invalid delete of 0x[0-9A-F]{8}: '

out=$(run -- repeat 50)
[ "$(count_of "$double")" = 1 ] || fail "repeat: not one full report: $(count_of "$double")"
[ "$(count_of "^    $(sed 's/[\\.]/\\&/g' <<<"$dos")\($(line_of loop)\): main$")" = 1 ] || fail "repeat: the report's stack does not show the loop's line once"
expect_line "$(counts 50 0)" repeat
expect_line "korvane: 49 more reports of misuse at places already reported were left out" repeat

# Stacks end at main: the message's, the allocation's and the release's.
report=$(grep -A30 -E "$double" <<<"$out" | sed '1d;/^korvane: /,$d')
[ "$(grep -c '): main$' <<<"$report")" = 3 ] || fail "repeat: not three stacks ending at main: $report"
ends=$(grep -B0 -A1 '): main$' <<<"$report" | grep -v '): main$' | grep -v '^--$' | grep -v '^    allocated by\|^    released by')
[ -z "$ends" ] || fail "repeat: frames below main: $ends"
grep -q "tmainCRTStartup" <<<"$report" && fail "repeat: the run-time's start-up is shown"
out=$(run KORVANE_FULL_STACKS=1 -- repeat 2)
grep -q "tmainCRTStartup" <<<"$out" || fail "full stacks: the run-time's start-up is left out"
out=$(run -- thread)
last=$(grep -A30 -E "$double" <<<"$out" | sed '1d' | sed -n '/^    allocated by/q;p' | tail -1)
[ "$last" = "    $dos($(line_of thread)): ThreadRoutine" ] || fail "thread: the stack does not end at the start routine: '$last'"

out=$(run KORVANE_REPORT_ALL=1 -- repeat 50)
[ "$(count_of "$double")" = 50 ] || fail "report all: not 50 full reports: $(count_of "$double")"
expect_line "$(counts 50 0)" "report all"
grep -q "left out" <<<"$out" && fail "report all: a left-out line"

out=$(run -- two)
[ "$(count_of "$double")" = 2 ] || fail "two places: not two full reports"
for place in first second; do
    grep -qF "    $dos($(line_of $place)): main" <<<"$out" || fail "two places: no stack at the $place line"
done
grep -q "left out" <<<"$out" && fail "two places: a left-out line"

rules="$work/known problems.txt"
printf '%s\n' '# known problems' 'leak: ThirdParty*   # the vendor library' '' 'double delete: *places_client.cpp(*)' \
    'this is no rule' 'invalid delete: NoSuchFunction' >"$rules"
rules_dos="Z:$(tr '/' '\\' <<<"$rules")"
out=$(run KORVANE_SUPPRESS="$rules_dos" KORVANE_SUPPRESS_STATS=1 -- suppress)
expect_line "korvane: $rules_dos(5): not a suppression rule: this is no rule" suppress
[ "$(count_of "$double")" = 0 ] || fail "suppress: a double delete was written"
[ "$(count_of "$invalid")" = 1 ] || fail "suppress: the invalid delete was not written"
expect_line "$(counts 0 1)" suppress
expect_line "korvane: leaks: 1 blocks, 40 bytes, 1 call stacks" suppress
leak=$(grep -A8 "^korvane: leak 1 of 1:" <<<"$out" | sed '1d' | sed -n '/^    data at/q;p')
[ "$(tail -1 <<<"$leak")" = "    $dos($(line_of "own leak")): main" ] ||
    fail "suppress: the leak's stack does not end at main: $leak"
expect_line "korvane: 2 reports suppressed by $rules_dos" suppress
expect_line "korvane: 1 reports suppressed by $rules_dos(2): leak: ThirdParty*" suppress
expect_line "korvane: 1 reports suppressed by $rules_dos(4): double delete: *places_client.cpp(*)" suppress
expect_line "korvane: 0 reports suppressed by $rules_dos(6): invalid delete: NoSuchFunction" suppress
order=$(grep -o -e '^korvane: misuse counts' -e '^korvane: leaks:' -e '^korvane: 2 reports suppressed' <<<"$out" | tr '\n' '|')
[ "$order" = "korvane: misuse counts|korvane: leaks:|korvane: 2 reports suppressed|" ] ||
    fail "suppress: the counts, the leaks and the suppressed line are not in that order: $order"

# Without the file: both leaks and both misuses.
out=$(run -- suppress)
expect_line "korvane: leaks: 2 blocks, 64 bytes, 2 call stacks" "no file"
expect_line "$(counts 1 1)" "no file"

out=$(run KORVANE_SUPPRESS='Z:\no\such\file.txt' -- suppress)
expect_line 'korvane: KORVANE_SUPPRESS=Z:\no\such\file.txt cannot be read; nothing is suppressed' unreadable
expect_line "korvane: leaks: 2 blocks, 64 bytes, 2 call stacks" unreadable

# The monitor's gate sees the leak that is left, not the suppressed one.
gate=$(cd "$bin" && KORVANE_SUPPRESS="$rules_dos" wine ./korvane-monitor.exe --fail-on-leaks 0 ./places_client.exe suppress \
    </dev/null 2>&1 >/dev/null | tr -d '\r')
grep -qxF -- "korvane-monitor: --fail-on-leaks: 40 bytes leaked, more than 0" <<<"$gate" || fail "gate: '$gate'"
# --fail-on-misuse: 1 with a line when misuse was reported, the program's
# code without; suppressed reports not counted.
monitor() {  # monitor [VARIABLE=VALUE...] -- MONITOR-ARGUMENTS: stderr into $err, stdout into $out, code into $code
    local vars=()
    while [ "$1" != "--" ]; do vars+=("$1"); shift; done
    shift
    (cd "$bin" && env "${vars[@]}" WINEDEBUG=-all wine ./korvane-monitor.exe "$@" </dev/null >"$work/out" 2>"$work/err")
    code=$?
    out=$(tr -d '\r' <"$work/out")
    err=$(tr -d '\r' <"$work/err")
}
monitor -- --fail-on-misuse ./places_client.exe two
[ "$code" = 1 ] || fail "fail-on-misuse: exit code $code with misuse"
grep -qxF "korvane-monitor: --fail-on-misuse: 2 misuse reports" <<<"$err" || fail "fail-on-misuse: '$err'"
monitor -- --fail-on-misuse ./places_client.exe
[ "$code" = 0 ] || fail "fail-on-misuse: exit code $code without misuse"
grep -q "fail-on-misuse" <<<"$err" && fail "fail-on-misuse: a line without misuse: '$err'"
monitor KORVANE_SUPPRESS="$rules_dos" -- --fail-on-misuse ./places_client.exe suppress
[ "$code" = 1 ] || fail "fail-on-misuse: exit code $code with the invalid delete left"
grep -qxF "korvane-monitor: --fail-on-misuse: 1 misuse reports" <<<"$err" || fail "fail-on-misuse, suppressed: '$err'"

# KORVANE_BREAK_ON_MISUSE under the monitor: the first misuse written, then
# the line, and the program ended with the breakpoint's code (the shell
# sees its low byte); without a debugger the program goes on.
monitor KORVANE_BREAK_ON_MISUSE=1 -- ./places_client.exe two
grep -Eq "^korvane-monitor: process [0-9]+ stopped at the first misuse \(KORVANE_BREAK_ON_MISUSE\)$" <<<"$err" ||
    fail "break on misuse: no stop line: '$err'"
[ "$(grep -Ec "$double" <<<"$out")" = 1 ] || fail "break on misuse: not one report before the stop"
grep -qxF "korvane: stopping at the first misuse (KORVANE_BREAK_ON_MISUSE)" <<<"$out" || fail "break on misuse: no announcement"
grep -q "misuse counts" <<<"$out" && fail "break on misuse: the program went on to its exit"
[ "$code" = 3 ] || fail "break on misuse: exit code $code"
out=$(run KORVANE_BREAK_ON_MISUSE=1 -- two)
[ "$(count_of "$double")" = 2 ] || fail "break on misuse without a debugger: the program did not go on"
grep -q "stopping at the first misuse" <<<"$out" && fail "break on misuse without a debugger: an announcement"
exit $status
