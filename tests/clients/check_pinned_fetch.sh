#!/bin/bash
# The build's fetch of a pinned source tarball, on a tarball made here and
# served from a file: URL (no network). A download that does not match its
# pin fails and extracts nothing, and leaves nothing in the cache; one that
# matches is cached and extracted; a second fetch takes the cached copy and
# never asks the URL (which no longer answers); a cached copy that does not
# match is fetched again; a listed file that the tarball lacks fails. In a
# folder with a space in its name.
#   check_pinned_fetch.sh CMAKE FETCH_SCRIPT
set -uo pipefail
cmake=$1 script=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
root="$work/a folder"
mkdir -p "$root/src/lib-1.0" "$root/served"
printf 'int answer() { return 42; }\n' >"$root/src/lib-1.0/lib.c"
printf '#define LIB 1\n' >"$root/src/lib-1.0/lib.h"
(cd "$root/src" && tar czf "$root/served/lib-1.0.tar.gz" lib-1.0)
pin=$(sha256sum "$root/served/lib-1.0.tar.gz" | cut -d' ' -f1)
wrong=$(printf '%064d' 0)
cache="$root/cache/lib-1.0.tar.gz"
out="$root/out"

fetch() {  # fetch NAME URL SHA256 [FILES]: the script's status in $work/NAME.rc, its output in $work/NAME.log
    "$cmake" "-DURL=$2" "-DSHA256=$3" "-DTARBALL=$cache" "-DDESTINATION=$out" \
        "-DFILES=${4:-lib-1.0/lib.c|lib-1.0/lib.h}" -P "$script" >"$work/$1.log" 2>&1
    echo $? >"$work/$1.rc"
}
expect() {  # expect NAME ok|failed TEXT
    local rc
    rc=$(cat "$work/$1.rc")
    if [ "$2" = ok ]; then [ "$rc" = 0 ] || fail "$1: exit code $rc: $(head -3 "$work/$1.log")"
    else [ "$rc" != 0 ] || fail "$1: succeeded"; fi
    # CMake wraps its messages' lines: the words, one space apart.
    tr -s ' \n' '  ' <"$work/$1.log" | grep -qF -- "$3" || fail "$1: no '$3' in: $(head -5 "$work/$1.log")"
}
url="file://$root/served/lib-1.0.tar.gz"

fetch mismatch "$url" "$wrong"
expect mismatch failed "lib-1.0.tar.gz: SHA-256 mismatch: $url gave $pin, the pin is $wrong; not extracted"
[ ! -e "$out" ] || fail "mismatch: extracted into $out"
[ -z "$(ls -A "$root/cache" 2>/dev/null)" ] || fail "mismatch: left in the cache: $(ls "$root/cache")"

fetch first "$url" "$pin"
expect first ok "lib-1.0.tar.gz: fetched, SHA-256 as pinned, extracted"
cmp -s "$out/lib-1.0/lib.c" "$root/src/lib-1.0/lib.c" || fail "first: lib.c not extracted"
cmp -s "$out/lib-1.0/lib.h" "$root/src/lib-1.0/lib.h" || fail "first: lib.h not extracted"
[ "$out/lib-1.0/lib.c" -nt "$script" ] || fail "first: lib.c is not newer than the script (the build would redo it)"

mv "$root/served/lib-1.0.tar.gz" "$root/served/gone.tar.gz"
fetch cached "$url" "$pin"
expect cached ok "lib-1.0.tar.gz: from the cache, SHA-256 as pinned, extracted"
cmp -s "$out/lib-1.0/lib.c" "$root/src/lib-1.0/lib.c" || fail "cached: lib.c not extracted"

fetch missing-file "$url" "$pin" "lib-1.0/lib.c|lib-1.0/absent.h"
expect missing-file failed "lib-1.0/absent.h: Not found in archive"

# A cached copy cut short is fetched again, and checked again.
mv "$root/served/gone.tar.gz" "$root/served/lib-1.0.tar.gz"
head -c 100 "$root/served/lib-1.0.tar.gz" >"$cache"
fetch refetch "$url" "$pin"
expect refetch ok "lib-1.0.tar.gz: fetched, SHA-256 as pinned, extracted"
cmp -s "$cache" "$root/served/lib-1.0.tar.gz" || fail "refetch: the cache does not hold the whole tarball"
printf 'changed' >>"$root/served/lib-1.0.tar.gz"
head -c 100 "$root/served/lib-1.0.tar.gz" >"$cache"
fetch refetch-mismatch "$url" "$pin"
expect refetch-mismatch failed "SHA-256 mismatch"
[ ! -e "$cache" ] || fail "refetch-mismatch: a tarball that does not match was cached"
exit $status
