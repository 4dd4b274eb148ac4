#!/bin/bash
# The library reaches the OS through two doors only: the platform layer
# (kernel32 and the C run-time) and the debug-help layer
# (dbghelp and the handles it is given). No other file of src/ includes a
# Windows header, and only the debug-help files include dbghelp's.
#   check_os_doors.sh SRC_DIR
set -euo pipefail
cd "$1"
platform_door="module/platform.cpp module/platform_checked.cpp module/platform_process.cpp"
debug_help_door="symbols/debug_help.cpp symbols/debug_help_load.cpp symbols/debug_help_process.cpp"
debug_help_door+=" checked/debug_help_checked.cpp checked/debug_help_import.cpp"
windows_header='^\s*#\s*include\s*[<"]([a-z0-9_]*api|win[a-z0-9_]*|nt[a-z0-9_]*|dbghelp|imagehlp|psapi|tlhelp32)\.h[>"]'
dbghelp_header='^\s*#\s*include\s*[<"](dbghelp|imagehlp|psapi)\.h[>"]'

# Files of src/ whose includes match $2, minus the allowed ones in $1.
strangers() {
    local allowed=" $1 " file
    grep -rliE --include='*.c' --include='*.cpp' --include='*.h' --include='*.S' "$2" . |
        sed 's|^\./||' | sort | while read -r file; do
            [[ $allowed == *" $file "* ]] || echo "$file"
        done
}

status=0
outside=$(strangers "$platform_door $debug_help_door" "$windows_header")
if [ -n "$outside" ]; then
    echo "Windows headers outside the two doors:" $outside >&2
    status=1
fi
outside=$(strangers "$debug_help_door" "$dbghelp_header")
if [ -n "$outside" ]; then
    echo "dbghelp's headers outside debug_help:" $outside >&2
    status=1
fi
for file in $platform_door $debug_help_door; do
    if [ ! -f "$file" ]; then
        echo "door file $file is gone: name its successor here" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "OS headers only in: $platform_door $debug_help_door"
exit $status
