#!/bin/bash
# The docs show what the demo prints: the block after the marker
#     <!-- demo output: the end of make demo's output -->
# against the end of a run of `make demo`'s command (its "..." stands for
# the lines the README leaves out, which come before the block's last lines),
# and the block after
#     <!-- demo output: --diff of make demo's first and last reports -->
# against `--diff` on a capture of that run, line for line. A block is the
# indented (code) lines that follow its marker, without their 4 spaces.
# Table rows of equal totals may come in either order: the report does not
# order them (their Totalbefore column is taken as it stands).
# The markers may stand in any of the pages given.
#   check_docs_demo.sh BIN_DIR PAGE...
set -euo pipefail
bin=$1
shift
pages=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

block() {  # block MARKER: the code block after the line "<!-- demo output: MARKER -->"
    awk -v marker="<!-- demo output: $1 -->" '
        $0 == marker { found = 1; next }
        found && /^    / { sub(/^    /, ""); print; taken = 1; next }
        found && taken { exit }'  "${pages[@]}"
}

# Rows of equal totals (the fifth field) sorted by their other fields; each
# row's Totalbefore stays at its place.
normalise() {
    awk 'BEGIN { FS = OFS = "\t" }
        function flush(   i, j, t) {
            for (i = 2; i <= n; i++)
                for (j = i; j > 1 && key[j - 1] > key[j]; j--) { t = key[j]; key[j] = key[j - 1]; key[j - 1] = t }
            for (i = 1; i <= n; i++) print key[i], before[i]
            n = 0
        }
        NF == 6 && $5 ~ /^-?[0-9]+$/ && $6 ~ /^-?[0-9]+$/ {
            if (n && $5 != total) flush()
            total = $5; key[++n] = $1 OFS $2 OFS $3 OFS $4 OFS $5; before[n] = $6; next
        }
        { if (n) flush(); print }
        END { if (n) flush() }'
}

compare() {  # compare WHAT EXPECTED-FILE ACTUAL-FILE
    if ! diff <(normalise <"$2") <(normalise <"$3") >"$work/diff"; then
        echo "the README's $1 differs from the run (< README, > run):" >&2
        cat "$work/diff" >&2
        status=1
    fi
}

block "the end of make demo's output" >"$work/end"
block "--diff of make demo's first and last reports" >"$work/diff-block"
for part in end diff-block; do
    [ -s "$work/$part" ] || { echo "no block under its marker ($part) in ${pages[*]}" >&2; exit 1; }
done

capture=$(winepath -w "$work/capture.txt" 2>/dev/null)
(cd "$bin" && wine ./korvane-monitor.exe --out "$capture" ./korvane-demo.exe </dev/null >/dev/null 2>&1)
tr -d '\r' <"$work/capture.txt" >"$work/run"
(cd "$bin" && wine ./korvane-monitor.exe --diff "$capture" </dev/null 2>/dev/null) | tr -d '\r' >"$work/run-diff"

# The README's end: its lines before "..." from where they begin in the run,
# its lines after it as the run's last lines.
sed '/^\.\.\.$/,$d' "$work/end" >"$work/head"
sed '1,/^\.\.\.$/d' "$work/end" >"$work/tail"
first=$(head -1 "$work/head")
start=$(grep -nxF "$first" "$work/run" | tail -1 | cut -d: -f1)
if [ -z "$start" ]; then
    echo "the run never prints the README's first line: $first" >&2
    status=1
else
    tail -n +"$start" "$work/run" | head -n "$(wc -l <"$work/head")" >"$work/run-head"
    compare "demo output (up to its \"...\")" "$work/head" "$work/run-head"
fi
if [ -s "$work/tail" ]; then
    tail -n "$(wc -l <"$work/tail")" "$work/run" >"$work/run-tail"
    compare "demo output (after its \"...\")" "$work/tail" "$work/run-tail"
fi
compare "--diff of the demo" "$work/diff-block" "$work/run-diff"
[ $status -eq 0 ] && echo "the README's demo output is the run's"
exit $status
