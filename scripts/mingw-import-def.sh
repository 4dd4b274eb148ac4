#!/bin/bash
# Derives the MinGW import library's .def from Korvane.def: each export
# `DECORATED = gccname [DATA]` becomes `gccname [DATA] == DECORATED`, so a
# MinGW client's references bind to the DLL's decorated names. The four
# operators get private names instead; mingw_operator_thunks.S defines their
# GCC spellings on top of them.
#   mingw-import-def.sh Korvane.def > out.def
set -euo pipefail
declare -A operatorAlias=(
  [_Znwj]=korvane_operator_new
  [_Znaj]=korvane_operator_new_array
  [_ZdlPv]=korvane_operator_delete
  [_ZdaPv]=korvane_operator_delete_array
)
echo "LIBRARY Korvane.dll"
echo "EXPORTS"
sed -e 's/;.*//' "$1" | while read -r decorated eq internal data; do
  [ "$eq" = "=" ] || continue
  name=${operatorAlias[$internal]:-$internal}
  echo "  $name ${data:+$data }== $decorated"
done
