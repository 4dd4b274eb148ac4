#!/bin/bash
# Installs the build into a fresh prefix, checks the layout, then builds and
# runs a separate consumer project against it with the same toolchain.
#   check_package.sh BUILD_DIR SOURCE_DIR TOOLCHAIN_FILE WINE
# (WINE: what runs a Windows program here; on a Windows host, env.)
set -euo pipefail
build=$1 source=$2 toolchain=$3 wine=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/Korvane.dll lib/libKorvane.dll.a lib/Korvane.lib include/Korvane.h \
         lib/cmake/Korvane/KorvaneConfig.cmake lib/cmake/Korvane/KorvaneConfigVersion.cmake; do
    [ -f "$work/prefix/$f" ] || { echo "missing from the installed tree: $f" >&2; exit 1; }
done
if [ -f "$build/bin/korvane-monitor.exe" ] && [ ! -f "$work/prefix/bin/korvane-monitor.exe" ]; then
    echo "missing from the installed tree: bin/korvane-monitor.exe" >&2; exit 1
fi

cmake -S "$source/tests/package/consumer" -B "$work/consumer" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
# The DLL beside the program, as a user would ship it.
cp "$work/prefix/bin/Korvane.dll" "$work/consumer/"
flags=$(grep -o ' -g -fno-omit-frame-pointer -faligned-new=8' "$work/consumer/build.ninja" | head -1 || true)
[ -n "$flags" ] || { echo "consumer was not compiled with the package's flags" >&2; exit 1; }
output=$(cd "$work/consumer" && "$wine" ./consumer.exe </dev/null | tr -d "\r") || { echo "$output"; exit 1; }
echo "$output"
[ "$output" = "consumer: ok" ]
