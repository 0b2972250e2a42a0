#!/usr/bin/env bash
# Checks that every source file under src/ includes only headers of its own
# layer or of the layers below it. Layers, lowest first:
layers=(platform util jsonio value schema storage index search db txn maintain sql check)
#
#   scripts/check_layers.sh [source root]     (default: src/ beside this script)
# Prints each offending include and exits 1 when there is one.
set -euo pipefail
root=${1:-"$(dirname "$0")/../src"}
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

status=0
while IFS= read -r -d '' file; do
  rel=${file#"$root"/}
  own=${rel%%/*}
  if [ -z "${rank[$own]+x}" ]; then
    echo "$rel: not in a layer folder"; status=1; continue
  fi
  while IFS= read -r line; do
    inc=${line#*\"}; inc=${inc%%\"*}
    dir=${inc%%/*}
    [ "$dir" = "$inc" ] && { echo "$rel: includes \"$inc\", which names no layer"; status=1; continue; }
    [ -z "${rank[$dir]+x}" ] && continue  # a library header (absl/...)
    if [ "${rank[$dir]}" -gt "${rank[$own]}" ]; then
      echo "$rel: includes \"$inc\" from the layer above ($dir over $own)"; status=1
    fi
  done < <(grep -E '^#include "' "$file" || true)
done < <(find "$root" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
exit $status
