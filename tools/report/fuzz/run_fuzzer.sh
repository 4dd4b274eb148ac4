#!/bin/bash
# Builds the capture fuzzer natively with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded number of inputs from
# a seed corpus of real captures. Fails on any crash, leak or sanitizer
# report.
#   run_fuzzer.sh OUT_DIR [RUNS] [MAX_SECONDS]
set -euo pipefail
out=$1 runs=${2:-20000} seconds=${3:-120}
here=$(cd "$(dirname "$0")" && pwd)
tools=$(cd "$here/../.." && pwd)
seeds=$(cd "$tools/../tests/tools/fixtures" && pwd)
# A fresh scratch corpus each time keeps the run's length the same.
rm -rf "$out/corpus"
mkdir -p "$out/corpus"
binary=$out/capture_fuzzer
sources=("$here/capture_fuzzer.cpp" "$tools"/report/*.cpp)
if [ ! -x "$binary" ] || [ -n "$(find "${sources[@]}" "$tools"/report/*.h "$tools"/../src/module/report_forms.h "$tools"/../src/symbols/frame_forms.h -newer "$binary")" ]; then
    clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
        -I "$tools" -I "$tools/../src" "${sources[@]}" -o "$binary"
fi
# New inputs go to the scratch corpus; the seeds stay as they are.
"$binary" -runs="$runs" -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 \
    "$out/corpus" "$seeds" 2>"$out/fuzz.log" || { tail -60 "$out/fuzz.log" >&2; exit 1; }
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$out/fuzz.log" || true
