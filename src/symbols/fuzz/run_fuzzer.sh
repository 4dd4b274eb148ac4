#!/bin/bash
# Builds the DWARF reader's fuzzer natively with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it for a bounded
# number of inputs. The seeds are the sections of a small image built here
# as GCC (DWARF 4 and 5, and 5 from a relative path) and clang (DWARF 5)
# emit them for i686 MinGW, and a hand-written unit with looping links, each
# whole, cut, bit-flipped and with huge lengths. Fails on any crash, leak,
# timeout or sanitizer report.
#   run_fuzzer.sh OUT_DIR [RUNS] [MAX_SECONDS]
set -euo pipefail
out=$1 runs=${2:-20000} seconds=${3:-120}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
mkdir -p "$out"
rm -rf "$out/corpus" "$out/seeds"
mkdir -p "$out/corpus" "$out/seeds"
reader=("$src/symbols/dwarf_index.cpp" "$src/symbols/pe_sections.cpp")
headers=("$src/symbols/dwarf_index.h" "$src/symbols/pe_sections.h" "$here"/*.h)
flags=(-std=c++17 -O1 -g -fno-sanitize-recover=all -I "$src")
fresh() { [ -x "$1" ] && [ -z "$(find "${@:2}" "${headers[@]}" -newer "$1")" ]; }

binary=$out/dwarf_fuzzer
fresh "$binary" "$here/dwarf_fuzzer.cpp" "${reader[@]}" ||
    clang++ "${flags[@]}" -fsanitize=fuzzer,address,undefined "$here/dwarf_fuzzer.cpp" "${reader[@]}" -o "$binary"
seeder=$out/make_seeds
fresh "$seeder" "$here/make_seeds.cpp" "${reader[@]}" ||
    clang++ "${flags[@]}" -fsanitize=address,undefined "$here/make_seeds.cpp" "${reader[@]}" -o "$seeder"

link=(-O1 -fno-exceptions -fno-rtti -nostdlib -nostartfiles -Wl,-e,_Entry)
seed=$here/seed_program.cpp
images=()
for version in 4 5; do
    image=$out/seed-gcc-dwarf$version.exe
    fresh "$image" "$seed" || i686-w64-mingw32-g++-posix -gdwarf-$version "${link[@]}" "$seed" -o "$image"
    images+=("$image")
done
# One more named from a relative path, its unit's folder ".": the line
# table's relative directories, joined to nothing absolute.
image=$out/seed-gcc-dwarf5-relative.exe
fresh "$image" "$seed" || (cd "$here/.." && i686-w64-mingw32-g++-posix -gdwarf-5 "${link[@]}" \
    -ffile-prefix-map="$(pwd)=." fuzz/seed_program.cpp -o "$image")
images+=("$image")
image=$out/seed-clang-dwarf5.exe
fresh "$image" "$seed" ||
    clang++ --target=i686-w64-mingw32 -gdwarf-5 "${link[@]}" -fuse-ld=lld "$seed" -o "$image"
images+=("$image")
"$seeder" "$out/seeds" "${images[@]}"

# New inputs go to the scratch corpus; the seeds stay as they are.
"$binary" -runs="$runs" -max_total_time="$seconds" -max_len=16384 -timeout=10 -print_final_stats=1 \
    "$out/corpus" "$out/seeds" 2>"$out/fuzz.log" || { tail -60 "$out/fuzz.log" >&2; exit 1; }
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$out/fuzz.log" || true
