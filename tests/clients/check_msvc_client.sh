#!/bin/bash
# Runs an MSVC-ABI client under korvane-monitor and compares its debugger
# output with msvc_client.expected (the file says how to read it).
# DEBUG_DIR is the sources' folder as the client's debug information names it.
#   check_msvc_client.sh WINE BIN_DIR CLIENT.exe pdb|plain EXPECTED SOURCE_DIR DEBUG_DIR
set -uo pipefail
wine=$1 bin=$2 client=$3 build=$4 expected=$5 sources=$6 debugDir=$7

stderr=$(mktemp)
trap 'rm -f "$stderr"' EXIT
output=$(cd "$bin" && "$wine" ./korvane-monitor.exe "./$client" </dev/null 2>"$stderr")
status=$?
output=${output//$'\r'/}

fail() {
    echo "$1" >&2
    echo "--- debugger output of $client:" >&2
    echo "$output" >&2
    echo "--- stderr:" >&2
    cat "$stderr" >&2
    exit 1
}
[ $status -eq 0 ] || fail "$client failed check $status"

# The expected lines of this build, with the placeholders filled in.
sourceDir="Z:$(tr '/' '\\' <<<"$debugDir")"
declare -A siteLines
while IFS=: read -r number text; do
    siteLines[${text##*// report: }]=$number
done < <(grep -n '// report: ' "$sources/msvc_tracker_checks.cpp")
wanted=()
while IFS= read -r line; do
    case $line in
        '#'*) continue ;;
        "[$build] "*) line=${line#"[$build] "} ;;
        '['*'] '*) continue ;;
    esac
    line=${line//@SOURCE_DIR@/$sourceDir}
    for tag in "${!siteLines[@]}"; do line=${line//@LINE:$tag@/${siteLines[$tag]}}; done
    wanted+=("$line")
done < "$expected"

mapfile -t actual <<<"$output"
at=0
for want in "${wanted[@]}"; do
    got=${actual[at]-<end of output>}
    case $want in
        '~+ '*)
            pattern=${want#'~+ '}
            [[ $got =~ $pattern ]] || fail "line $((at + 1)): '$got' does not match /$pattern/"
            while [[ ${actual[at]-} =~ $pattern ]]; do at=$((at + 1)); done ;;
        '~ '*)
            pattern=${want#'~ '}
            [[ $got =~ $pattern ]] || fail "line $((at + 1)): '$got' does not match /$pattern/"
            at=$((at + 1)) ;;
        *)
            [[ $got == "$want" ]] || fail "line $((at + 1)): '$got', expected '$want'"
            at=$((at + 1)) ;;
    esac
done
[ $at -eq ${#actual[@]} ] || fail "line $((at + 1)): unexpected '${actual[at]}'"
echo "$client: ${#actual[@]} lines of debugger output as expected"
