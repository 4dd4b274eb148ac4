#!/bin/bash
# Every C and C++ source of the checkout keeps the house style that
# .clang-format describes: clang-format changes nothing in it. The files
# named in format_exempt.txt are left as they stand: tests name their lines
# (the call sites a report must blame, two calls on one line), so moving a
# line would change what they test.
#   check_format.sh CHECKOUT [CLANG_FORMAT]
set -euo pipefail
cd "$1"
clang_format=${2:-clang-format}
mapfile -d '' files < <(find include src tools tests bench demo -name node_modules -prune -o \
    -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
[ ${#files[@]} -gt 0 ] || { echo "no sources found under $PWD" >&2; exit 1; }
exempt_list="$(dirname "$(readlink -f "$0")")/format_exempt.txt"
declare -A exempt=()
while IFS= read -r line; do
    [[ -z $line || $line == \#* ]] && continue
    [ -f "$line" ] || { echo "format_exempt.txt names $line, which is not there" >&2; exit 1; }
    exempt[$line]=1
done < "$exempt_list"
checked=()
for file in "${files[@]}"; do [ -n "${exempt[$file]+set}" ] || checked+=("$file"); done
files=("${checked[@]}")
if "$clang_format" --dry-run -Werror "${files[@]}"; then
    echo "${#files[@]} sources in the house style"
else
    echo "run: clang-format -i on the files above (see .clang-format)" >&2
    exit 1
fi
