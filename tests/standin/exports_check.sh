#!/bin/sh
# Checks a built library against its header: the SONAME, and that its
# defined dynamic symbols are exactly the operations the header declares,
# each at the symbol version, nothing else (no C++ or wire symbols).
# Usage: exports_check.sh LIBRARY HEADER PREFIX VERSION SONAME
set -eu
lib=$1 header=$2 prefix=$3 version=$4 soname=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Declarations: outside preprocessor and comment lines, PREFIXName( .
grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*/\*' -e '^[[:space:]]*\*' "$header" |
  grep -o "\<${prefix}[A-Za-z0-9_]*(" | sed "s/(\$/@@$version/" | sort -u >"$tmp/declared"
if [ ! -s "$tmp/declared" ]; then
  echo "no ${prefix} declarations found in $header" >&2
  exit 1
fi
# Defined dynamic symbols with their versions; the version's own entry aside.
nm -D --defined-only --with-symbol-versions "$lib" |
  awk -v v="$version" '!($2 == "A" && $3 == v) { print $NF }' | sort -u >"$tmp/exported"

status=0
if ! cmp -s "$tmp/declared" "$tmp/exported"; then
  echo "$lib: exported symbols differ from $header (< declared only, > exported only):" >&2
  diff "$tmp/declared" "$tmp/exported" | grep '^[<>]' >&2 || true
  status=1
fi
got_soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ "$got_soname" != "$soname" ]; then
  echo "$lib: SONAME is '$got_soname', not '$soname'" >&2
  status=1
fi
[ $status -ne 0 ] || echo "$lib: $(wc -l <"$tmp/exported") operations at $version, SONAME $soname"
exit $status
