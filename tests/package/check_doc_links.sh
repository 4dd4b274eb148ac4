#!/bin/bash
# Every relative link of the README and its pages leads somewhere: the file
# exists beside the page, and a #anchor names a heading of that file (as
# GitHub makes anchors: lower case, punctuation dropped, spaces as hyphens).
# Run on the source tree and on the installed tree's share/doc/Korvane.
#   check_doc_links.sh DOC_DIR
set -euo pipefail
root=$1
[ -f "$root/README.md" ] || { echo "no README.md in $root" >&2; exit 1; }
pages=("$root/README.md" "$root"/docs/*.md)
[ -f "${pages[1]}" ] || { echo "no pages in $root/docs" >&2; exit 1; }

anchors() {  # the anchors of a page's headings, one a line
    grep -E '^#{1,6} ' "$1" | sed -E 's/^#+ //' | tr 'A-Z' 'a-z' |
        sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

failed=0 count=0
for page in "${pages[@]}"; do
    dir=$(dirname "$page")
    # Link targets outside code spans: ](target) and ](target "title").
    while IFS= read -r target; do
        case $target in http://* | https://* | mailto:*) continue ;; esac
        file=${target%%#*}
        anchor=
        [[ $target == *#* ]] && anchor=${target#*#}
        resolved=$page
        [ -n "$file" ] && resolved=$dir/$file
        count=$((count + 1))
        if [ ! -e "$resolved" ]; then
            echo "${page#"$root"/}: $target: no such file" >&2; failed=1; continue
        fi
        if [ -n "$anchor" ] && ! anchors "$resolved" | grep -qxF -- "$anchor"; then
            echo "${page#"$root"/}: $target: no such heading" >&2; failed=1
        fi
    done < <(sed -E 's/`[^`]*`//g' "$page" | grep -oE '\]\([^) ]+' | sed 's/^](//')
done
[ $count -gt 0 ] || { echo "no links found" >&2; exit 1; }
[ $failed = 0 ] || exit 1
echo "$count links in ${#pages[@]} pages resolve"
