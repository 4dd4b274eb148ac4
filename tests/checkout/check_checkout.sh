#!/bin/bash
# Copies this work tree (its tracked and untracked files as they are now, so
# uncommitted changes are tested too) to WORK_DIR/with space/korvane, the
# name a user most likely gives a clone, configures it through the Makefile,
# builds only what the demo's report check and the tracker tests need, and
# runs them there. WORK_DIR is removed at the end; files under BUILD_DIR
# (this build, if it lies in the work tree) are not copied.
#   check_checkout.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
source=$1 build=$2 work=$3
root="$work/with space/korvane"

rm -rf "$work"
mkdir -p "$root"
ownServer=
cleanup() {
    [ -z "$ownServer" ] || bash "$root/scripts/wine-server.sh" stop
    rm -rf "$work"
}
trap cleanup EXIT
# Runs a step with its output shown only if it fails.
quiet() {
    "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log" >&2; return 1; }
}

if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    inBuild=$(realpath -m --relative-to="$source" "$build")/
    files=()
    while IFS= read -r -d '' file; do
        [[ $file != "$inBuild"* ]] || continue
        # A tracked file deleted in the work tree is left out, as it is deleted.
        if [ -e "$source/$file" ] || [ -L "$source/$file" ]; then files+=("$file"); fi
    done < <(git -C "$source" ls-files -z --cached --others --exclude-standard)
    (cd "$source" && tar -cf - -- "${files[@]}") | tar -xf - -C "$root"
else
    tar -C "$source" --exclude='./build*' --exclude=node_modules -cf - . | tar -xf - -C "$root"
fi

# The installed tools serve the copy: no dependency check (-o deps), and the
# browser test's packages are not needed by what is built below.
quiet make -C "$root" -o deps configure
quiet cmake --build "$root/build" --target korvane-demo korvane-monitor tests/tracker/all

# The programs run on the Wine server already running for the suite, or on
# one of the copy's own.
if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX="$root/build/wineprefix" WINEARCH=win32 WINEDEBUG=-all
    ownServer=1
    bash "$root/scripts/wine-server.sh" start
fi
ctest --test-dir "$root/build" -L '^(tracker|demo)$' --no-tests=error --output-on-failure -j2 --timeout 300
