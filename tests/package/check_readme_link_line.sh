#!/bin/bash
# Runs the README's MinGW link lines as they stand there, from a client
# folder outside the build tree (KORVANE: a checkout folder whose name holds
# a space, over this build), then runs the program with nothing beside it but
# Korvane.dll: it must need no DLL of the compiler's.
#   check_readme_link_line.sh SOURCE_DIR BUILD_DIR WINE OBJDUMP
set -euo pipefail
source=$1 build=$2 wine=$3 objdump=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The section's code block that starts with the compiler, without the
# block's four-space indent.
awk '/^## / { in_section = ($0 == "## Linking a MinGW client") }
     in_section && /^    i686-w64-mingw32-g\+\+-posix / { in_block = 1 }
     in_block && !/^    / { exit }
     in_block { print substr($0, 5) }' "$source/README.md" >"$work/link.sh"
[ -s "$work/link.sh" ] || { echo "README: no link line in \"Linking a MinGW client\"" >&2; exit 1; }
echo "the README's lines:"; cat "$work/link.sh"

root="$work/check out"
mkdir -p "$root" "$work/app"
ln -s "$source/include" "$root/include"
ln -s "$build" "$root/build"
# The client: the package test's consumer, which checks that its
# allocations are Korvane's and that alignas(16) objects get their alignment.
cp "$source/tests/package/consumer/main.cpp" "$work/app/app.cpp"
(cd "$work/app" && KORVANE=$root bash -euo pipefail "$work/link.sh")

beside=$(cd "$work/app" && LC_ALL=C ls)
[ "$beside" = $'Korvane.dll\napp.cpp\napp.exe' ] || { echo "the client folder holds: $beside" >&2; exit 1; }
rc=0
output=$(cd "$work/app" && "$wine" ./app.exe </dev/null | tr -d "\r") || rc=$?
echo "$output"
[ $rc = 0 ] || { echo "app.exe exited with $rc" >&2; exit 1; }
[ "$output" = "consumer: ok" ]
# What Wine may supply itself, Windows does not: the imports name no other DLL.
imports=$("$objdump" -p "$work/app/app.exe" | sed -n 's/^\tDLL Name: //p' | tr -d '\r' | sort -f | tr '\n' ' ')
[ "$imports" = "KERNEL32.dll Korvane.dll msvcrt.dll " ] ||
    { echo "app.exe imports $imports" >&2; exit 1; }
