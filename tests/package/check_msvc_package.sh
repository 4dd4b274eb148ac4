#!/bin/bash
# Installs the build into a fresh prefix, configures msvc_consumer against it
# with clang-cl in MSVC mode at /O2 (RelWithDebInfo, with a PDB), and runs it
# under korvane-monitor: it must be compiled with /Oy-, and the allocation
# report must blame its block on the line marked "report: site".
#   check_msvc_package.sh BUILD_DIR SOURCE_DIR WINE LLVM_DLLTOOL
set -euo pipefail
build=$1 source=$2 wine=$3 dlltool=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A user's project lives in a folder of its own: copied out of the checkout,
# whose own folder name must not decide the blame.
consumer=$work/msvc_consumer
cp -r "$source/tests/package/msvc_consumer" "$consumer"

cmake --install "$build" --prefix "$work/prefix" >/dev/null
"$dlltool" -m i386 -k -d "$consumer/kernel32.def" -l "$work/kernel32.lib"
cmake -S "$consumer" -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$source/tests/package/clang-cl.cmake" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DKORVANE_KERNEL32_LIB="$work/kernel32.lib" >/dev/null
cmake --build "$work/consumer" >/dev/null
compile=$(grep -A3 '^build CMakeFiles/msvc_consumer.dir/main.cpp.obj' "$work/consumer/build.ninja" | grep 'FLAGS =')
case $compile in
    *"/O2 "*"/Oy-"*) ;;
    *) echo "consumer was not compiled with /O2 followed by /Oy-: $compile" >&2; exit 1 ;;
esac

cp "$work/prefix/bin/Korvane.dll" "$work/consumer/"
output=$(cd "$work/consumer" && "$wine" "$build/bin/korvane-monitor.exe" ./msvc_consumer.exe </dev/null | tr -d "\r")
line=$(grep -n '// report: site' "$consumer/main.cpp" | cut -d: -f1)
# The source's path as the program sees it: Wine's Z: drive, or Windows' own.
if command -v cygpath >/dev/null; then
    file=$(cygpath -w "$consumer/main.cpp")
else
    file="Z:$(realpath "$consumer/main.cpp" | tr '/' '\\')"
fi
wanted="$file"$'\t'"$line"$'\t24\t1\t24\t0'
if ! grep -qxF "$wanted" <<<"$output"; then
    echo "the report does not blame the marked line ($wanted):" >&2
    echo "$output" >&2
    exit 1
fi
echo "msvc consumer: blamed on line $line"
