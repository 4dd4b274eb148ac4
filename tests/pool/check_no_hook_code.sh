#!/bin/bash
# The release DLL's code is the same with and without the checked build's
# hooks: Korvane.dll against the hook-free build of the same sources, whose
# pool/block_checks.h leaves every hook call out, arguments and all
# (tests/pool/no_hooks). The two images load at different bases (the linker
# derives a DLL's base from its path), so every address inside an image is
# written as its offset from the image's base before the two are compared.
#   check_no_hook_code.sh RELEASE_DLL HOOK_FREE_DLL OBJDUMP
set -euo pipefail
release=$1 hook_free=$2 objdump=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The DLL's disassembly with its addresses as "@offset", up to the
# constructor and destructor lists that the linker appends to .text: they
# are tables of addresses, which no offset rewriting inside words reaches.
code_by_offset() {
    local base size
    base=$("$objdump" -p "$1" | awk '$1 == "ImageBase" {print $2}')
    size=$("$objdump" -p "$1" | awk '$1 == "SizeOfImage" {print $2}')
    "$objdump" -d --no-show-raw-insn "$1" | tail -n +3 | awk -v base="$base" -v size="$size" '
        function value(hex,   i, n) {
            n = 0
            for (i = 1; i <= length(hex); i++) n = n * 16 + index("0123456789abcdef", substr(hex, i, 1)) - 1
            return n
        }
        BEGIN {
            low = value(base); high = low + value(size)
            hex8 = "[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]"
        }
        / <__CTOR_LIST__>:$/ { exit }
        {
            line = $0; out = ""
            while (match(line, "(0x)?" hex8)) {
                token = substr(line, RSTART, RLENGTH)
                before = RSTART > 1 ? substr(line, RSTART - 1, 1) : " "
                after = substr(line, RSTART + RLENGTH, 1)
                digits = token; sub(/^0x/, "", digits)
                n = value(digits)
                if (before !~ /[0-9A-Za-z_]/ && after !~ /[0-9A-Za-z_]/ && n >= low && n < high)
                    token = sprintf("@%x", n - low)
                out = out substr(line, 1, RSTART - 1) token
                line = substr(line, RSTART + RLENGTH)
            }
            print out line
        }
    '
}

code_by_offset "$release" > "$work/release"
code_by_offset "$hook_free" > "$work/hook-free"
if [ "$(wc -l < "$work/release")" -lt 1000 ]; then
    echo "the release DLL's disassembly is too short to compare ($release)" >&2
    exit 1
fi
if ! diff -u "$work/hook-free" "$work/release" > "$work/diff"; then
    echo "the release build's hooks leave code: Korvane.dll differs from the build" \
         "with every hook left out (- without the hooks, + Korvane.dll)" >&2
    # Everything after a change moves; the functions whose length differs
    # are where the code is.
    for side in hook-free release; do
        awk '/^@[0-9a-f]* <.*>:$/ { name = $2 } /^@[0-9a-f]*:/ { count[name]++ }
             END { for (name in count) print name, count[name] }' "$work/$side" | sort > "$work/$side.lengths"
    done
    echo "functions whose length differs (instructions without the hooks, in Korvane.dll):" >&2
    join -a1 -a2 -e 0 -o 0,1.2,2.2 "$work/hook-free.lengths" "$work/release.lengths" |
        awk '$2 != $3 { print "    " $1, $2, $3 }' >&2
    head -n 40 "$work/diff" >&2
    exit 1
fi
echo "Korvane.dll's code is the hook-free build's: $(grep -c '^@[0-9a-f]*:' "$work/release") instructions"
