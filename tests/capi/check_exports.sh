#!/usr/bin/env bash
# Checks that a shared library's dynamic symbol table holds exactly the
# functions a header declares: every one defined, nothing else exported.
#   check_exports.sh <library> <header>
set -euo pipefail
lib=$1
header=$2
declared=$(grep -o 'vorlakdb_[a-z_0-9]*(' "$header" | tr -d '(' | sort -u)
# Defined dynamic symbols, whatever their type.
exported=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
if [ "$declared" != "$exported" ]; then
  echo "declared by $header but not exported:"
  comm -23 <(echo "$declared") <(echo "$exported")
  echo "exported by $lib but not declared:"
  comm -13 <(echo "$declared") <(echo "$exported")
  exit 1
fi
count=$(echo "$exported" | wc -l)
echo "$count functions exported, all declared"
