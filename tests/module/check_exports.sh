#!/bin/bash
# The DLL's export table must hold exactly the MSVC-decorated names that
# clang gives the public header's declarations: no name missing, none extra,
# none spelled differently.
#   check_exports.sh DLL PROBE.cpp INCLUDE_DIR CLANGXX LLVM_NM OBJDUMP
set -euo pipefail
dll=$1 probe=$2 include=$3 clangxx=$4 nm=$5 objdump=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$clangxx" --target=i686-pc-windows-msvc -std=c++17 -c -I "$include" "$probe" -o "$work/probe.obj"
"$nm" --undefined-only "$work/probe.obj" | awk '{print $2}' | sed 's/^__imp_//' | sort -u > "$work/expected"
"$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^\s*\[ *[0-9]*\] //p' | sort > "$work/exported"

if ! diff -u "$work/expected" "$work/exported"; then
    echo "export table differs from the public header's decorated names" >&2
    exit 1
fi
echo "exports match: $(wc -l < "$work/expected") names"
