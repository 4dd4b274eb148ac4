#!/bin/bash
# The release DLL imports only kernel32 and the C run-time: dbghelp is bound
# at first use, so a missing one cannot stop a program from loading. The
# checked DLL imports dbghelp as well: the loader then starts dbghelp before
# the DLL and ends it after, so the leak report at the DLL's detach finds it
# whole. Neither names user32 anywhere (not even to load it late): a console
# client that loads it loses its log-off and shut-down events, and loading
# it inside another module's DllMain can deadlock on the loader lock.
#   check_imports.sh OBJDUMP RELEASE_DLL CHECKED_DLL
set -euo pipefail
objdump=$1
status=0
check() {
    local dll=$1 expected=$2 imports
    imports=$("$objdump" -p "$dll" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
    if [ "$imports" != "$expected" ]; then
        echo "$dll imports: $imports(expected $expected)" >&2
        status=1
    fi
    if LC_ALL=C grep -aqi 'user32' "$dll"; then
        echo "$dll names user32" >&2
        status=1
    fi
}
check "$2" "kernel32.dll msvcrt.dll "
check "$3" "dbghelp.dll kernel32.dll msvcrt.dll "
[ $status -eq 0 ] && echo "imports: kernel32.dll msvcrt.dll (checked: and dbghelp.dll); no user32"
exit $status
