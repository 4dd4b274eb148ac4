#!/bin/bash
# The hot paths' instruction ledger, measured on the release DLL's code: each
# path below is walked from its exported operator's entry, falling through
# every conditional branch unless the path takes it, to its ret or its tail
# jump, and must have the stated number of instructions, no call, no frame,
# and no register beyond eax, ecx and edx (a saved register) other than the
# ones it is stated to save. The operators are found by their exported
# names, so the ledger follows the DLL, not its symbol table.
#   check_hot_path_ledger.sh DLL OBJDUMP
set -euo pipefail
dll=$1 objdump=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | start (an exported name, or "after:" a path whose tail jump it
# follows) | conditional branches taken, by their order on the path (none: -)
# | instructions stated | callee-saved registers it may save (none: -)
# | its end: ret, jmp (any tail jump), or jmp:EXPORTED_NAME
ledger=(
    "operator new, a repeated size|??2@YAPAXI@Z|-|21|-|ret"
    "operator delete, a pool block|??3@YAXPAX@Z|-|24|-|ret"
    "operator new, a new size: the operator|??2@YAPAXI@Z|1|6|-|jmp"
    "operator new, a new size: the class path|after:operator new, a new size: the operator|-|32|ebx|ret"
    "operator new[]|??_U@YAPAXI@Z|-|1|-|jmp:??2@YAPAXI@Z"
    "operator delete[]|??_V@YAXPAX@Z|-|1|-|jmp:??3@YAXPAX@Z"
)

"$objdump" -p "$dll" > "$work/headers"
"$objdump" -d --no-show-raw-insn "$dll" > "$work/code"

# The address of an exported name (8 hex digits, as objdump writes code
# addresses): its slot in the name table is the index into the export
# address table, whose RVA is relative to the image base.
export_address() {
    local base_and_rva
    base_and_rva=$(awk -v want="$1" '
        $1 == "ImageBase" { base = $2 }
        /^Export Address Table -- Ordinal Base/ { eat = 1; next }
        eat && /^\t\[ *[0-9]+\] \+base/ { line = $0; sub(/.*\] /, "", line); split(line, f, " "); rva[n++] = f[1]; next }
        eat && /^$/ { eat = 0 }
        /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
        names && /^\t\[/ {
            slot = $0; sub(/^\t\[ */, "", slot); sub(/\].*/, "", slot)
            name = $0; sub(/^\t\[ *[0-9]+\] /, "", name)
            if (name == want) { print base, rva[slot + 0]; exit }
        }
        names && /^$/ { names = 0 }
    ' "$work/headers")
    [ -n "$base_and_rva" ] || return 0
    set -- $base_and_rva
    printf '%08x\n' $((0x$1 + 0x$2))
}

# Walks the path from address $1, taking the conditional branches listed in
# $2, and prints one line per instruction ("address<TAB>instruction"), then
# "end<TAB>ret" or "end<TAB>jmp TARGET" (TARGET: a hex address, or * for an
# indirect jump), or "end<TAB>lost" when the walk ran off the code. Addresses
# stay text: all have 8 digits, so they compare as strings.
walk_path() {
    awk -F'\t' -v start="$1" -v taken=",$2," '
        /^[0-9a-f]+ <.*>:$/ { label[++labels] = $1 "" }
        /^ *[0-9a-f]+:\t/ {
            at = $1; sub(/^ */, "", at); sub(/:$/, "", at)
            order[++count] = at; text[at] = $2; spot[at] = count
        }
        END {
            pc = start ""
            first = ""; last = "ffffffff"
            for (i = 1; i <= labels; i++) {
                if (label[i] <= pc && label[i] > first) first = label[i]
                if (label[i] > pc && label[i] < last) last = label[i]
            }
            branch = 0
            for (steps = 0; steps < 200; steps++) {
                if (!(pc in text)) { print "end\tlost"; exit }
                insn = text[pc]; print pc "\t" insn
                op = insn; sub(/ .*/, "", op)
                target = ""
                if (match(insn, / [0-9a-f]+ </)) target = substr(insn, RSTART + 1, RLENGTH - 3) ""
                if (op == "ret") { print "end\tret"; exit }
                if (op == "jmp") {
                    if (target == "") { print "end\tjmp *"; exit }
                    if (target < first || target >= last) { print "end\tjmp " target; exit }
                    pc = target; continue
                }
                if (op ~ /^j/ && target != "") {
                    branch++
                    if (index(taken, "," branch ",")) { pc = target; continue }
                }
                pc = order[spot[pc] + 1] ""
            }
            print "end\tlost"
        }
    ' "$work/code"
}

# What on the walked path ($1) breaks the no-frame rules, given the saved
# registers allowed ($2, space-separated names without %): one line each.
frame_faults() {
    awk -F'\t' -v allowed=" $2 " '
        $1 == "end" { next }
        {
            insn = $2; op = insn; sub(/ .*/, "", op)
            if (op ~ /^call/) print "a call: " insn
            if (op ~ /^push/ || op ~ /^pop/) {
                reg = insn; sub(/^[a-z]+ +%?/, "", reg)
                if (index(allowed, " " reg " ") == 0) print "a " op ": " insn
                next
            }
            if (insn ~ /,%esp$/) print "a frame (esp written): " insn
            line = insn
            while (match(line, /%(e?(bx|si|di|bp)|b[lh])/)) {
                reg = substr(line, RSTART + 1, RLENGTH - 1); line = substr(line, RSTART + RLENGTH)
                if (reg == "ebp") print "a frame (ebp): " insn
                else if (index(allowed, " " reg " ") == 0) print "a saved register (" reg "): " insn
            }
        }
    ' "$1" | sort -u
}

status=0
declare -A tail_target
for entry in "${ledger[@]}"; do
    IFS='|' read -r name start taken stated saves ends <<<"$entry"
    [ "$taken" = - ] && taken=
    [ "$saves" = - ] && saves=
    if [[ $start == after:* ]]; then
        address=${tail_target[${start#after:}]:-}
    else
        address=$(export_address "$start")
    fi
    if [ -z "$address" ] || [ "$address" = "*" ]; then
        echo "FAIL $name: its start ($start) was not found in $dll" >&2
        status=1; continue
    fi
    walk_path "$address" "$taken" > "$work/path"
    end=$(awk -F'\t' '$1 == "end" {print $2}' "$work/path")
    measured=$(($(wc -l < "$work/path") - 1))
    [[ $end == "jmp "[0-9a-f]* ]] && tail_target[$name]=${end#jmp }
    failed=0
    if [ "$end" = lost ]; then
        echo "FAIL $name: the walk from $address found no ret or tail jump" >&2
        failed=1
    elif [ "$measured" -ne "$stated" ]; then
        if [ "$measured" -gt "$stated" ]; then change=grew; else change=shrank; fi
        echo "FAIL $name: $measured instructions measured, $stated stated: the path $change" \
             "(restate the ledger in operators.cpp, docs/costs.md and this test only for a shorter path)" >&2
        failed=1
    fi
    case $ends in
        ret|jmp) wanted=$ends ;;
        jmp:*) wanted="jmp $(export_address "${ends#jmp:}")" ;;
    esac
    if [[ $end != "$wanted"* ]]; then
        echo "FAIL $name: it ends in '$end', stated '$wanted' (${ends})" >&2
        failed=1
    fi
    faults=$(frame_faults "$work/path" "$saves")
    if [ -n "$faults" ]; then
        echo "FAIL $name: the path gained" >&2
        sed 's/^/    /' <<<"$faults" >&2
        failed=1
    fi
    if [ $failed -ne 0 ]; then
        echo "  the path walked (from $start):" >&2
        sed 's/^/    /' "$work/path" >&2
        status=1
    else
        echo "$name: $measured instruction(s), to $end${saves:+, saving $saves}"
    fi
done
exit $status
