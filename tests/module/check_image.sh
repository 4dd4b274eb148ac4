#!/bin/bash
# The module's per-thread flag must be real static TLS, not GCC's emulated
# TLS, and the module must run no static constructors of its own at load.
#   check_image.sh DLL NM OBJDUMP
set -euo pipefail
dll=$1 nm=$2 objdump=$3
symbols=$("$nm" "$dll")
status=0
if grep -q '__emutls' <<<"$symbols"; then
    echo "Korvane.dll references emulated TLS (__emutls)" >&2; status=1
fi
if grep -q '_GLOBAL__sub_I_' <<<"$symbols"; then
    echo "Korvane.dll has static constructors:" >&2
    grep '_GLOBAL__sub_I_' <<<"$symbols" >&2; status=1
fi
headers=$("$objdump" -p "$dll")
if ! grep -q 'Thread Storage Directory \[.tls\]' <<<"$headers"; then
    echo "Korvane.dll has no TLS directory" >&2; status=1
fi
if ! grep -q ' _bFastMemAlloc$\| __ZN7korvane2os13bFastMemAllocE$' <<<"$symbols"; then
    echo "bFastMemAlloc not found" >&2; status=1
fi
# Each thread's TLS block is a copy of the .tls section from _tls_start on;
# the flag is reached at its section-relative offset, so the template must
# start at the section's first byte.
tls_start=$(awk '$3 == "__tls_start" {print $1}' <<<"$symbols")
tls_section=$("$objdump" -h "$dll" | awk '$2 == ".tls" {print $4}')
if [ -z "$tls_start" ] || [ "$tls_start" != "$tls_section" ]; then
    echo "_tls_start ($tls_start) is not the start of .tls ($tls_section)" >&2; status=1
fi
exit $status
