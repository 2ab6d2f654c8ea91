#!/usr/bin/env bash
# scripts/check-includes refuses what crosses the layers: a copy of the tree's layered folders
# passes, then gets one include at a time that it must refuse, saying what is wrong; a known
# crossing passes until it is mended.
#
#   check_includes_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$(cd "$1" && pwd)
check=$source_dir/scripts/check-includes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for folder in platform export register plugin sheets calc host; do
  cp -r "$source_dir/$folder" "$work/"
done

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$check" "$work" 2>"$work/err" || fail "the copy of the tree does not pass: $(cat "$work/err")"

# source | the line added to it | what the refusal says
cases=(
  'host/sqlite/sqlite_connection.h|#include "host/postgres/pg_connection.h"|includes host/postgres/pg_connection.h, which host/sqlite/ may not'
  'host/postgres/pg_connection.h|#include "host/sqlite/sqlite_connection.h"|includes host/sqlite/sqlite_connection.h'
  'host/registry/registry.h|#include "host/program/say.h"|includes host/program/say.h'
  'host/program/progress.cpp|#include "host/sqlite/sqlite_connection.h"|includes host/sqlite/sqlite_connection.h, which host/program/ may not'
  'host/program/progress.cpp|#include "host/serve/serve.h"|includes host/serve/serve.h'
  'host/serve/serve.h|#include "host/sqlite/sqlite_connection.h"|includes host/sqlite/sqlite_connection.h, which host/serve/ may not'
  'platform/strings.h|#include "export/excel.h"|includes export/excel.h, which platform/ may not'
  'sheets/model.h|#include "export/uDM.h"|includes export/uDM.h'
  'calc/application.h|#include "register/rbDxlsExp.h"|includes register/rbDxlsExp.h'
  'plugin/kivu_drb.h|#include "sheets/application.h"|includes sheets/application.h'
  'register/rbDxlsExp.h|  #  include "host/registry/registry.h"|includes host/registry/registry.h'
  'export/uDM.h|#include <platform/strings.h>|<platform/strings.h>: the project'"'"'s headers are included in double quotes'
  'export/uDM.h|#include "strings.h"|"strings.h" is not a path from the project root'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file line want <<<"$entry"
  cp "$work/$file" "$work/saved"
  echo "$line" >>"$work/$file"
  if "$check" "$work" 2>"$work/err"; then
    fail "$file with '$line' passed"
  elif ! grep -qF -- "$file:" "$work/err" || ! grep -qF -- "$want" "$work/err"; then
    fail "$file with '$line': the refusal does not say '$want': $(cat "$work/err")"
  fi
  mv "$work/saved" "$work/$file"
done

# A known crossing passes while it lasts; once mended, it fails until it leaves the list.
sed 's|^exceptions=(|exceptions=("platform/strings.h export/excel.h" |' "$check" >"$work/check"
chmod +x "$work/check"
cp "$work/platform/strings.h" "$work/saved"
echo '#include "export/excel.h"' >>"$work/platform/strings.h"
"$work/check" "$work" 2>"$work/err" || fail "a known crossing is refused: $(cat "$work/err")"
mv "$work/saved" "$work/platform/strings.h"
if "$work/check" "$work" 2>"$work/err"; then
  fail "a mended crossing left in the list passed"
else
  grep -qF "'platform/strings.h export/excel.h' is mended" "$work/err" ||
    fail "a mended crossing: $(cat "$work/err")"
fi

[ "$failures" -eq 0 ]
