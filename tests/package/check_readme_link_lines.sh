#!/bin/bash
# Runs the README's link lines as they stand there, from a client folder
# outside the build tree (KORVANE: a checkout folder whose name holds a
# space, over this build), then runs the program with nothing of the build
# beside it but Korvane.dll.
#   check_readme_link_lines.sh mingw SOURCE_DIR BUILD_DIR WINE OBJDUMP
#   check_readme_link_lines.sh msvc SOURCE_DIR BUILD_DIR WINE CLANG_CL LLVM_DLLTOOL LLVM_LIB
# mingw: the program must need no DLL of the compiler's.
# msvc: run under korvane-monitor, its report must blame the tracked block
#   on the line marked "report: site".
set -euo pipefail
mode=$1 source=$2 build=$3 wine=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case $mode in
    mingw) section="Linking a MinGW client" compiler=i686-w64-mingw32-g++-posix ;;
    msvc) section="Use from MSVC" compiler=clang-cl ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

# The section's code block that starts with the compiler, without the
# block's four-space indent.
awk -v section="## $section" -v compiler="    $compiler " '
    /^## / { in_section = ($0 == section) }
    in_section && index($0, compiler) == 1 { in_block = 1 }
    in_block && !/^    / { exit }
    in_block { print substr($0, 5) }' "$source/README.md" >"$work/link.sh"
[ -s "$work/link.sh" ] || { echo "README: no $compiler line in \"$section\"" >&2; exit 1; }
echo "the README's lines:"; cat "$work/link.sh"

root="$work/check out"
mkdir -p "$root" "$work/app"
ln -s "$source/include" "$root/include"
ln -s "$build" "$root/build"
link() { (cd "$work/app" && KORVANE=$root bash -euo pipefail "$work/link.sh"); }
clients=$source/tests/package

if [ "$mode" = mingw ]; then
    objdump=$1
    # The package test's consumer, which checks that its allocations are
    # Korvane's and that alignas(16) objects get their alignment.
    cp "$clients/consumer/main.cpp" "$work/app/app.cpp"
    link
    beside=$(cd "$work/app" && LC_ALL=C ls)
    [ "$beside" = $'Korvane.dll\napp.cpp\napp.exe' ] || { echo "the client folder holds: $beside" >&2; exit 1; }
    rc=0
    output=$(cd "$work/app" && "$wine" ./app.exe </dev/null | tr -d "\r") || rc=$?
    echo "$output"
    [ $rc = 0 ] || { echo "app.exe exited with $rc" >&2; exit 1; }
    [ "$output" = "consumer: ok" ]
    # What Wine may supply itself, Windows does not: the imports name no other DLL.
    imports=$("$objdump" -p "$work/app/app.exe" | sed -n 's/^\tDLL Name: //p' | tr -d '\r' | sort -f | tr '\n' ' ')
    [ "$imports" = "KERNEL32.dll Korvane.dll msvcrt.dll " ] || { echo "app.exe imports $imports" >&2; exit 1; }
    exit 0
fi

# What a developer prompt gives: clang-cl by its plain name, and in LIB a C
# run-time (here msvc_crt.cpp's stand-in), oldnames.lib and kernel32.lib.
clang_cl=$1 dlltool=$2 llvm_lib=$3
mkdir "$work/tools" "$work/lib" "$work/crt"
ln -s "$clang_cl" "$work/tools/clang-cl"
"$dlltool" -m i386 -k -d "$clients/msvc_consumer/kernel32.def" -l "$work/lib/kernel32.lib"
(cd "$work/crt" && : >empty.cpp &&
 "$clang_cl" --target=i686-pc-windows-msvc /nologo /c /O2 /GS- /Zl -- "$clients/readme_clients/msvc_crt.cpp" empty.cpp &&
 "$llvm_lib" /nologo /out:"$work/lib/libcmt.lib" msvc_crt.obj &&
 "$llvm_lib" /nologo /out:"$work/lib/oldnames.lib" empty.obj)
cp "$clients/readme_clients/msvc_app.cpp" "$work/app/app.cpp"
PATH=$work/tools:$PATH LIB=$work/lib link
rc=0
output=$(cd "$work/app" && "$wine" "$build/bin/korvane-monitor.exe" ./app.exe </dev/null | tr -d "\r") || rc=$?
echo "$output"
[ $rc = 0 ] || { echo "app.exe exited with $rc" >&2; exit 1; }
line=$(grep -n '// report: site' "$work/app/app.cpp" | cut -d: -f1)
# The source's path as the program sees it: Wine's Z: drive, or Windows' own.
if command -v cygpath >/dev/null; then
    file=$(cygpath -w "$work/app/app.cpp")
else
    file="Z:$(realpath "$work/app/app.cpp" | tr '/' '\\')"
fi
wanted="$file"$'\t'"$line"$'\t24\t1\t24\t0'
grep -qxF "$wanted" <<<"$output" || { echo "the report does not blame the marked line ($wanted)" >&2; exit 1; }
