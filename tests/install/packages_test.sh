#!/usr/bin/env bash
# The Debian packages that the build's `package` target makes, made into a folder of the tests and
# looked into as apt and an administrator would:
#
#   packages_test.sh BUILD OUT make                      cpack makes BUILD's packages in OUT
#   packages_test.sh BUILD OUT contents PREFIX VERSION   each package of VERSION holds its part
#       and nothing of another's, together what `cmake --install` laid out in PREFIX, and
#       depends on what it needs: docreg on no GTK
#   packages_test.sh BUILD OUT lintian                   lintian --pedantic notes nothing
#   packages_test.sh BUILD OUT debian                    scripts/package-check: installed into a
#       fresh Debian 12, used and purged (as root with debootstrap)
#
# The last two skip without lintian, and with the reason in DOCREG_PACKAGES_UNCHECKED where the
# build is not one that lintian should find nothing in.
set -euo pipefail

build=$1
out=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skip() {
  echo "SKIP: $*"
  exit 77
}

make_packages() {
  rm -rf "$out"
  mkdir -p "$out"
  cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
    cat "$out/cpack.log" >&2
    fail "cpack failed"
  }
}

# The package NAME's .deb, or nothing.
deb() { compgen -G "$out/$1_*.deb" | head -n 1; }
# The files (not folders) of a .deb, relative to /usr, one a line.
files() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./usr/||' | sort; }
# A field of a .deb's control file.
field() { dpkg-deb --field "$1" "$2"; }
# depends_on PACKAGE DEPENDS: the Depends field DEPENDS names PACKAGE, with or without a version.
depends_on() { tr ',' '\n' <<<"$2" | sed 's/^ *//; s/ (.*//' | grep -qxF "$1"; }

# has PACKAGE FILES PATTERN: one of the package's files matches; lacks: none does.
has() { grep -qE "$3" <<<"$2" || fail "$1 has no $3"; }
lacks() { ! grep -qE "$3" <<<"$2" || fail "$1 holds $(grep -E "$3" <<<"$2" | tr '\n' ' ')"; }

contents() {
  local prefix=$4 version=$5 lib='lib/[^/]+/docreg'
  local packages=(docreg docreg-desktop docreg-web)
  [ -f "$build/libdoccalc.so" ] && packages+=(docreg-libreoffice)
  local -A listed
  local package file all=""
  for package in "${packages[@]}"; do
    file=$(deb "$package")
    [ -n "$file" ] || {
      fail "no $package package in $out"
      return
    }
    [ "$(field "$file" Package)" = "$package" ] || fail "$file is the package $(field "$file" Package)"
    [ "$(field "$file" Version)" = "$version" ] || fail "$package is version $(field "$file" Version), not $version"
    listed[$package]=$(files "$file")
    has "$package" "${listed[$package]}" "^share/doc/$package/copyright$"
    has "$package" "${listed[$package]}" "^share/doc/$package/changelog.gz$"
    all+="${listed[$package]}"$'\n'
  done

  # What a server or cron needs, and nothing that loads GTK or LibreOffice.
  local server=${listed[docreg]}
  for wanted in '^bin/docreg$' "^$lib/KIVU_DRB.so$" "^$lib/libdocrtl.so$" "^$lib/libdocsheets.so$" \
    '^share/man/man1/docreg.1.gz$' '^share/bash-completion/completions/docreg$' \
    '^share/locale/bg/LC_MESSAGES/docreg.mo$'; do
    has docreg "$server" "$wanted"
  done
  lacks docreg "$server" 'docreg-gtk|libdoccalc|^share/(applications|icons)/'
  has docreg-desktop "${listed[docreg-desktop]}" "^$lib/docreg-gtk.so$"
  has docreg-desktop "${listed[docreg-desktop]}" '^share/applications/docreg.desktop$'
  has docreg-desktop "${listed[docreg-desktop]}" '^share/icons/hicolor/scalable/apps/docreg.svg$'
  lacks docreg-desktop "${listed[docreg-desktop]}" '^bin/|KIVU_DRB|libdocrtl|libdoccalc'
  # docreg serve's service: its unit, user, first configuration and manual page, no code.
  for wanted in '^lib/systemd/system/docreg-web.service$' '^lib/sysusers.d/docreg-web.conf$' \
    '^share/docreg-web/serve.conf$' '^share/man/man1/docreg-serve.1.gz$'; do
    has docreg-web "${listed[docreg-web]}" "$wanted"
  done
  lacks docreg-web "${listed[docreg-web]}" '^bin/|\.so$'
  [ "$(field "$(deb docreg-web)" Architecture)" = all ] || fail "docreg-web is not Architecture: all"
  if [ -n "${listed[docreg-libreoffice]:-}" ]; then
    has docreg-libreoffice "${listed[docreg-libreoffice]}" "^$lib/libdoccalc.so$"
    lacks docreg-libreoffice "${listed[docreg-libreoffice]}" '^bin/|KIVU_DRB|libdocrtl|docreg-gtk'
  fi

  # dpkg refuses a file that another package already holds; and together the packages hold what
  # an installation from the build holds.
  local twice
  twice=$(sed '/^$/d' <<<"$all" | sort | uniq -d)
  [ -z "$twice" ] || fail "in two packages: $twice"
  local installed packaged
  installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
  packaged=$(sed '/^$/d' <<<"$all" | sort)
  [ "$installed" = "$packaged" ] ||
    fail "the packages and cmake --install differ: $(diff <(echo "$installed") <(echo "$packaged") | grep '^[<>]' | tr '\n' ' ')"

  # Dependencies: dpkg-shlibdeps' for the libraries, docreg of this very version for the others.
  local depends
  depends=$(field "$(deb docreg)" Depends)
  for library in libc6 libstdc++6 libsqlite3-0 libpq5; do
    depends_on "$library" "$depends" || fail "docreg does not depend on $library: $depends"
  done
  grep -qiE 'gtk|libreoffice|libx11|wayland' <<<"$depends" && fail "docreg depends on a desktop: $depends"
  depends=$(field "$(deb docreg-desktop)" Depends)
  grep -qF "docreg (= $version)" <<<"$depends" || fail "docreg-desktop does not depend on docreg $version: $depends"
  depends_on libgtk-4-1 "$depends" || fail "docreg-desktop does not depend on GTK 4: $depends"
  depends=$(field "$(deb docreg-web)" Depends)
  grep -qF "docreg (= $version)" <<<"$depends" || fail "docreg-web does not depend on docreg $version: $depends"
  if [ -n "${listed[docreg-libreoffice]:-}" ]; then
    depends=$(field "$(deb docreg-libreoffice)" Depends)
    grep -qF "docreg (= $version)" <<<"$depends" || fail "docreg-libreoffice does not depend on docreg $version: $depends"
    grep -qF "libreoffice-calc-nogui | libreoffice-calc" <<<"$depends" ||
      fail "docreg-libreoffice does not depend on LibreOffice Calc: $depends"
    depends_on libuno-cppu3 "$depends" || fail "docreg-libreoffice does not depend on the UNO runtime: $depends"
  fi
}

lintian_check() {
  command -v lintian >/dev/null || skip "lintian is not installed (scripts/bootstrap --package installs it)"
  [ -z "${DOCREG_PACKAGES_UNCHECKED:-}" ] || skip "$DOCREG_PACKAGES_UNCHECKED"
  local debs
  mapfile -t debs < <(compgen -G "$out/*.deb")
  [ ${#debs[@]} -gt 0 ] || {
    fail "no packages in $out"
    return
  }
  # Every note at every level but the experimental ones; the overrides that the packages carry
  # say why they are so.
  local status=0
  lintian --pedantic --display-info --fail-on error,warning,info,pedantic "${debs[@]}" \
    >"$out/lintian.log" 2>&1 || status=$?
  sed -i '/^running with root privileges/d' "$out/lintian.log"
  if [ "$status" -ne 0 ] || [ -s "$out/lintian.log" ]; then
    fail "lintian (status $status): $(cat "$out/lintian.log")"
  fi
}

# The packages in a fresh Debian 12, by the script that an administrator runs too.
in_debian() {
  [ "$(id -u)" -eq 0 ] || skip "debootstrap needs root"
  for tool in debootstrap lintian; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/bootstrap --package installs it)"
  done
  [ -z "${DOCREG_PACKAGES_UNCHECKED:-}" ] || skip "$DOCREG_PACKAGES_UNCHECKED"
  "$(dirname "$0")/../../scripts/package-check" "$build" || fail "scripts/package-check $build failed"
}

case ${3:-} in
  make) make_packages ;;
  contents) contents "$@" ;;
  lintian) lintian_check "$@" ;;
  debian) in_debian "$@" ;;
  *)
    sed -n '4,14p' "$0" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ]
