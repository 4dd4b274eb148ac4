#!/bin/bash
# Lays out Korvane as a user gets it, checks the layout, then builds and runs
# a separate consumer project against it with the same toolchain: one
# program on the release DLL, and one on the checked DLL under the tree's own
# korvane-monitor, which must report its misuse.
#   check_package.sh MODE BUILD_DIR SOURCE_DIR TOOLCHAIN_FILE WINE VERSION
# MODE install: cmake --install into a fresh prefix.
# MODE zip: cpack's ZIP, unpacked into a fresh folder; the consumer sees
#   nothing else of the build.
# (WINE: what runs a Windows program here; on a Windows host, env.)
set -euo pipefail
mode=$1 build=$2 source=$3 toolchain=$4 wine=$5 version=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $mode in
    install)
        prefix=$work/prefix
        cmake --install "$build" --prefix "$prefix" >/dev/null ;;
    zip)
        cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work/cpack" >/dev/null
        name=Korvane-$version-win32
        zips=$(cd "$work/cpack" && ls -- *.zip)
        [ "$zips" = "$name.zip" ] || { echo "cpack made '$zips', not $name.zip" >&2; exit 1; }
        mkdir "$work/fresh"
        (cd "$work/fresh" && cmake -E tar xf "$work/cpack/$name.zip")
        prefix=$work/fresh/$name ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

for f in bin/Korvane.dll bin/checked/Korvane.dll bin/korvane-monitor.exe \
         lib/libKorvane.dll.a lib/Korvane.lib include/Korvane.h \
         lib/cmake/Korvane/KorvaneConfig.cmake lib/cmake/Korvane/KorvaneConfigVersion.cmake \
         share/doc/Korvane/README.md share/doc/Korvane/docs/report-page.png; do
    [ -f "$prefix/$f" ] || { echo "missing from the tree: $f" >&2; exit 1; }
done
# The README's pages, every one, and their links within the tree.
diff -r "$source/docs" "$prefix/share/doc/Korvane/docs" >&2 ||
    { echo "share/doc/Korvane/docs is not the source's docs/" >&2; exit 1; }
bash "$source/tests/package/check_doc_links.sh" "$prefix/share/doc/Korvane"
# Two builds, not one file twice.
if cmp -s "$prefix/bin/Korvane.dll" "$prefix/bin/checked/Korvane.dll"; then
    echo "bin/checked/Korvane.dll is the release DLL" >&2; exit 1
fi

# A user's project lives in a folder of its own.
consumer=$work/consumer-source
cp -r "$source/tests/package/consumer" "$consumer"
cmake -S "$consumer" -B "$work/consumer" -G Ninja -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
flags=$(grep -o ' -g -fno-omit-frame-pointer -faligned-new=8' "$work/consumer/build.ninja" | head -1 || true)
[ -n "$flags" ] || { echo "consumer was not compiled with the package's flags" >&2; exit 1; }
grep -qF "$prefix/lib/libKorvane.dll.a" "$work/consumer/build.ninja" ||
    { echo "consumer was not linked with the tree's import library" >&2; exit 1; }
# The project's build copied each program's DLL beside it, from the
# package's two locations.
cmp -s "$work/consumer/Korvane.dll" "$prefix/bin/Korvane.dll" ||
    { echo "consumer's build did not copy bin/Korvane.dll beside it" >&2; exit 1; }
cmp -s "$work/consumer/checked/Korvane.dll" "$prefix/bin/checked/Korvane.dll" ||
    { echo "consumer_misuse's build did not copy bin/checked/Korvane.dll beside it" >&2; exit 1; }

output=$(cd "$work/consumer" && "$wine" ./consumer.exe </dev/null | tr -d "\r") || { echo "$output"; exit 1; }
echo "$output"
[ "$output" = "consumer: ok" ]

output=$(cd "$work/consumer/checked" && "$wine" "$prefix/bin/korvane-monitor.exe" ./consumer_misuse.exe </dev/null |
         tr -d "\r") || { echo "$output"; exit 1; }
line=$(grep -n '// report: release' "$consumer/misuse.cpp" | cut -d: -f1)
for wanted in "korvane: double delete of 0x*: the block (class 2, 24 bytes) is already free; ignored" \
              "    *\\misuse.cpp($line): *Retire" \
              "korvane: misuse counts: double delete 1, invalid delete 0,*"; do
    found=no
    while IFS= read -r text; do
        # shellcheck disable=SC2053 # the wanted lines are patterns
        [[ $text == $wanted ]] && { found=yes; break; }
    done <<<"$output"
    [ $found = yes ] || { echo "the checked DLL's report lacks: $wanted" >&2; echo "$output" >&2; exit 1; }
done
echo "consumer_misuse: double delete reported at misuse.cpp($line)"
