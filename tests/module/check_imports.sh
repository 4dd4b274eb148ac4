#!/bin/bash
# The DLL imports only kernel32 and the C run-time. user32 would cost every
# console client its log-off and shut-down events; dbghelp is bound at first
# use, so a missing one cannot stop a program from loading.
#   check_imports.sh OBJDUMP DLL...
set -euo pipefail
objdump=$1
shift
status=0
for dll in "$@"; do
    imports=$("$objdump" -p "$dll" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
    if [ "$imports" != "kernel32.dll msvcrt.dll " ]; then
        echo "$dll imports: $imports(expected kernel32.dll msvcrt.dll only)" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "imports: kernel32.dll msvcrt.dll"
exit $status
