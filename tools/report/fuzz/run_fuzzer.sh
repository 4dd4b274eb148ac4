#!/bin/bash
# Builds the capture fuzzer natively with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for SECONDS, from a seed corpus of
# real captures and the corpus that earlier runs found, which is kept in
# OUT_DIR/corpus. Fails on any crash, leak, sanitizer report or broken
# check of the target. With "build" in place of SECONDS it only builds.
#   run_fuzzer.sh OUT_DIR SECONDS|build
set -euo pipefail
out=$1 seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
tools=$(cd "$here/../.." && pwd)
seeds=$(cd "$tools/../tests/tools/fixtures" && pwd)
mkdir -p "$out/corpus"
binary=$out/capture_fuzzer
sources=("$here/capture_fuzzer.cpp" "$tools"/report/*.cpp)
if [ ! -x "$binary" ] || [ -n "$(find "${sources[@]}" "$tools"/report/*.h "$tools"/../src/module/report_forms.h "$tools"/../src/symbols/frame_forms.h -newer "$binary")" ]; then
    clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
        -I "$tools" -I "$tools/../src" "${sources[@]}" -o "$binary.new"
    mv "$binary.new" "$binary"
fi
[ "$seconds" = build ] && exit 0
# New inputs go to the kept corpus; the seeds stay as they are.
"$binary" -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 -artifact_prefix="$out/" \
    "$out/corpus" "$seeds" 2>"$out/fuzz.log" || { tail -60 "$out/fuzz.log" >&2; exit 1; }
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$out/fuzz.log" || true
echo "corpus: $(find "$out/corpus" -type f | wc -l) inputs kept in $out/corpus"
