#!/bin/bash
# The folders of src/ are layers, module < pool, symbols < checked, tracker
# < dll: a file includes headers of its own folder's layer and of lower
# ones, never of a higher one, and peers (pool and symbols; checked and
# tracker) include nothing of each other. The checked build's layer reaches
# down into the pool through one door: the hooks' header, pool/block_checks.h,
# whose calls the release build compiles out, includes the checked layer's
# inline hot hooks (checked/hot_checks.h) under KORVANE_CHECKED and nowhere
# else. Every "..." include of src/ is read; one without a folder is the
# public header or a file beside it.
#   check_layers.sh SRC_DIR
set -euo pipefail
cd "$1"
declare -A rank=([module]=0 [pool]=1 [symbols]=1 [checked]=2 [tracker]=2 [dll]=3)
include_dir=../include
hooks_door=pool/block_checks.h
hooks_inline=checked/hot_checks.h

# Whether `file` (a path under src/) may include `header` (as written).
allowed() {
    local file=$1 header=$2 own=${1%%/*} layer=${2%%/*}
    if [[ $header != */* ]]; then
        [[ -f $include_dir/$header || -f $(dirname "$file")/$header ]]
        return
    fi
    [[ -n ${rank[$layer]+set} ]] || return 1
    [[ $layer == "$own" ]] && return 0
    (( ${rank[$layer]} < ${rank[$own]} )) && return 0
    [[ $file == "$hooks_door" && $header == "$hooks_inline" ]]
}

# The door opens only in the checked build: its include stands inside
# `#ifdef KORVANE_CHECKED`.
door_is_checked_only() {
    awk -v inline="\"$hooks_inline\"" '
        /^[[:space:]]*#[[:space:]]*if/ { depth++; checked[depth] = ($0 ~ /KORVANE_CHECKED/) }
        /^[[:space:]]*#[[:space:]]*endif/ { depth-- }
        index($0, inline) && /#[[:space:]]*include/ { found = 1; if (!checked[depth]) bad = 1 }
        END { exit !(found && !bad) }' "$hooks_door"
}

status=0
count=0
while IFS= read -r file; do
    own=${file%%/*}
    if [[ $file != */* || -z ${rank[$own]+set} ]]; then
        echo "$file: in no layer (name its folder in check_layers.sh)" >&2
        status=1
        continue
    fi
    while IFS=: read -r line header; do
        count=$((count + 1))
        if ! allowed "$file" "$header"; then
            echo "$file:$line: includes \"$header\", not of the $own layer or a lower one" >&2
            status=1
        fi
    done < <(grep -nE '^\s*#\s*include\s*"' "$file" | sed -E 's/^([0-9]+):.*"([^"]*)".*/\1:\2/')
done < <(find . -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.S' \) | sed 's|^\./||' | sort)

if ! door_is_checked_only; then
    echo "$hooks_door: includes \"$hooks_inline\" outside #ifdef KORVANE_CHECKED" >&2
    status=1
fi

[ $count -gt 0 ] || { echo "no includes found under $PWD" >&2; exit 1; }
[ $status -eq 0 ] && echo "$count includes, each of its own layer or a lower one"
exit $status
