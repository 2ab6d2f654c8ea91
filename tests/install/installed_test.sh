#!/usr/bin/env bash
# docreg as `cmake --install` lays it out, run as an administrator would:
#
#   installed_test.sh PREFIX runs        docreg lists its plug-ins and exports from another folder
#   installed_test.sh PREFIX manual      the manual page renders cleanly, its synopsis is the usage
#                                        and every option has its entry
#   installed_test.sh PREFIX completion  bash completes the commands, options and file arguments
#   installed_test.sh PREFIX desktop     the menu entry is valid, runs the installed command and
#                                        has its icon
#   installed_test.sh PREFIX service     docreg serve's unit, user and configuration are there, its
#                                        manual page renders cleanly and names every option that
#                                        docreg serve takes
set -euo pipefail

prefix=$(cd "$1" && pwd)
docreg=$prefix/bin/docreg
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# docreg's usage and the help of each command it names, in English whatever the caller's locale.
helps() {
  local help
  help=$(LANGUAGE='' LC_ALL=C.UTF-8 "$docreg" --help) || fail "docreg --help exited $?"
  printf '%s\n' "$help"
  local command
  while read -r command; do
    LANGUAGE='' LC_ALL=C.UTF-8 "$docreg" "$command" --help || fail "docreg $command --help exited $?"
  done < <(sed -n 's/^  docreg \([a-z][a-z]*\).*/\1/p' <<<"$help" | sort -u)
}

# The options that the help names, long and short: what the manual page and the completion must
# know.
options() { helps | grep -oE -- '(^|[][ ,|])--?[a-zA-Z][a-z-]*' | sed 's/^[][ ,|]//' | sort -u; }

# The words of the usage lines, one a line: commands, options and placeholders.
usage_words() { tr '][|,' '    ' | tr -s ' ' '\n' | sed '/^$/d' | sort -u; }

runs() {
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  cd "$work"
  local listed
  listed=$("$docreg" plugins) || fail "docreg plugins exited $?"
  [[ $listed == KIVU_DRB.so$'\t'* ]] || fail "docreg plugins listed: $listed"
  for output in register.xls register.xlsx; do
    "$docreg" export --output "$output" >/dev/null 2>"$work/err" || fail "export to $output: $(cat "$work/err")"
    grep -q "saved $output (200 documents)" "$work/err" || fail "export to $output said: $(cat "$work/err")"
  done
  # The windows are a module that docreg loads from its library folder: found, it goes on to the
  # display, which is not there.
  env -u DISPLAY -u WAYLAND_DISPLAY "$docreg" export --gui --output "$work/x.xlsx" 2>"$work/err" && fail "--gui without a display ran"
  grep -q "cannot open the display" "$work/err" || fail "the installed docreg has no windows: $(cat "$work/err")"
  [ -f "$prefix/share/locale/bg/LC_MESSAGES/docreg.mo" ] || fail "no Bulgarian translation installed"
  # The translation found under the prefix, wherever it is (LANGUAGE picks it without a locale).
  LANGUAGE=bg LANG=C.UTF-8 "$docreg" export --output "$work/x.ods" 2>"$work/err" && fail "x.ods accepted"
  grep -q "не може да бъде записан" "$work/err" || fail "the installed docreg speaks no Bulgarian: $(cat "$work/err")"
  /usr/bin/python3 -c 'import sys, xlrd; s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0); sys.exit(s.nrows < 200)' \
    register.xls || fail "register.xls does not read back with 200 rows"
}

manual() {
  local page=$prefix/share/man/man1/docreg.1.gz text
  [ -f "$page" ] || {
    fail "no $page"
    return
  }
  command -v man >/dev/null || {
    fail "man is not installed (scripts/bootstrap --tests installs it)"
    return
  }
  # Rendered as a user's terminal shows it, in a UTF-8 locale of the test's own (the page has
  # Cyrillic), wide enough that no entry wraps; man reports the page's roff mistakes on standard
  # error.
  local warnings
  warnings=$(mktemp)
  trap 'rm -f "$warnings"' RETURN
  text=$(env -u LANGUAGE LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -l "$page" 2>"$warnings") ||
    fail "man exited $?"
  [ -s "$warnings" ] && fail "man warns: $(cat "$warnings")"
  for heading in SYNOPSIS COMMANDS OPTIONS 'EXIT STATUS' ENVIRONMENT FILES EXAMPLES; do
    grep -q "^$heading" <<<"$text" || fail "the manual page has no $heading"
  done
  section() { awk -v h="$1" '$0 == h { on = 1; next } /^[A-Z]/ { on = 0 } on' <<<"$text"; }

  # SYNOPSIS is the usage lines that --help shows, word for word, and nothing else.
  local synopsis usage
  synopsis=$(section SYNOPSIS | usage_words)
  usage=$(helps | sed -n '/^Usage:/,/^$/p' | grep -v '^Usage:' | usage_words)
  [ "$synopsis" = "$usage" ] ||
    fail "SYNOPSIS is not the usage lines of --help: $(diff <(echo "$usage") <(echo "$synopsis") | grep '^[<>]' | tr '\n' ' ')"

  # Each option has an entry of its own in OPTIONS: a line at the entries' indentation that names
  # it.
  local entries
  entries=$(section OPTIONS | grep -E '^ {7}-' | grep -oE -- '--?[a-zA-Z][a-z-]*' | sort -u)
  [ -n "$entries" ] || fail "OPTIONS has no entries"
  for option in $(options); do
    grep -qx -- "$option" <<<"$entries" || fail "OPTIONS has no entry for $option"
  done
}

# What bash offers at the end of a command line LINE that it split into the words WORDS...
complete_line() {
  local script=$prefix/share/bash-completion/completions/docreg
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    COMP_LINE=$2
    COMP_POINT=${#COMP_LINE}
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _docreg docreg "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$script" "$@"
}

completion() {
  [ -f /usr/share/bash-completion/bash_completion ] || {
    fail "bash-completion is not installed (scripts/bootstrap --tests installs it)"
    return
  }
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  cd "$work"
  touch a.db b.xlsx c.xls notes.txt plug.so
  mkdir folder
  # words ... => what is offered, one line each, sorted
  local cases=(
    "docreg |--help --version export launch plugins sample serve"
    "docreg ex|export"
    "docreg export --o|--open --output --overdue"
    "docreg export --output |b.xlsx c.xls folder"
    "docreg export --output=|b.xlsx c.xls folder"
    "docreg export --output=c|c.xls"
    "docreg export --db |a.db folder"
    "docreg export --plugin |folder plug.so"
    "docreg export --title |"
    "docreg export --application |engine libreoffice"
    "docreg export --h|--headless --help"
    "docreg sample |a.db folder"
    "docreg sample --f|--force"
    "docreg sample a.db --d|--db --documents"
    "docreg serve --u|--users"
    "docreg serve --db-|--db-login"
  )
  local entry line want got argv last
  for entry in "${cases[@]}"; do
    line=${entry%%|*}
    want=${entry#*|}
    read -r -a argv <<<"$line"
    [[ $line == *" " ]] && argv+=("")
    if [[ ${argv[-1]} == *=* ]]; then
      # bash splits "--output=c" at the "=" into three words.
      last=${argv[-1]}
      unset 'argv[-1]'
      argv+=("${last%%=*}" "=" "${last#*=}")
    fi
    got=$(complete_line "$line" "${argv[@]}" | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$want" ] || fail "'$line' offered '$got', not '$want'"
  done
  # Every option --help names is offered after its command.
  local offered
  offered=$(complete_line "docreg export --" docreg export --
    complete_line "docreg sample --" docreg sample --
    complete_line "docreg serve --" docreg serve --)
  for option in $(options); do
    case $option in --help | --version | -[a-zA-Z]) continue ;; esac
    grep -qx -- "$option" <<<"$offered" || fail "completion does not offer $option"
  done
}

desktop() {
  local entry=$prefix/share/applications/docreg.desktop
  local icon=$prefix/share/icons/hicolor/scalable/apps/docreg.svg
  [ -f "$entry" ] || {
    fail "no $entry"
    return
  }
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" >&2 || fail "desktop-file-validate rejects $entry"
  else
    fail "desktop-file-validate is not installed (scripts/bootstrap --tests installs it)"
  fi
  # The command that the entry runs is one that docreg takes.
  local command help
  command=$(sed -n 's/^Exec=docreg \([a-z]*\).*/\1/p' "$entry")
  help=$("$docreg" --help) || fail "docreg --help failed"
  grep -q "^  docreg $command\b" <<<"$help" || fail "Exec runs 'docreg $command', which --help does not show"
  grep -qx 'Icon=docreg' "$entry" || fail "the entry names no docreg icon"
  /usr/bin/python3 -c 'import sys, xml.etree.ElementTree as t; sys.exit(t.parse(sys.argv[1]).getroot().tag != "{http://www.w3.org/2000/svg}svg")' \
    "$icon" 2>/dev/null || fail "no SVG icon at $icon"
}

service() {
  local unit=$prefix/lib/systemd/system/docreg-web.service page=$prefix/share/man/man1/docreg-serve.1.gz
  local conf=$prefix/share/docreg-web/serve.conf text key option scratch
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN
  for file in "$unit" "$prefix/lib/sysusers.d/docreg-web.conf" "$conf" "$page"; do
    [ -f "$file" ] || fail "no $file"
  done
  [ -f "$page" ] || return 0
  for setting in User=docreg-web NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
    PrivateTmp=yes StateDirectory=docreg-web KillMode=mixed; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
  done
  text=$(env -u LANGUAGE LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -l "$page" 2>"$scratch/man.err") ||
    fail "man exited $?"
  [ -s "$scratch/man.err" ] && fail "man warns: $(cat "$scratch/man.err")"
  # Every option serve takes: the completion offers it and the page names it; each key that the
  # configuration shows is one of them.
  local offered
  offered=$(complete_line "docreg serve --" docreg serve --)
  for option in $offered; do
    [ "$option" = --help ] && continue
    grep -q -- "$option" <<<"$text" || fail "docreg-serve(1) does not name $option"
  done
  local key
  while read -r key; do
    grep -qx -- "--$key" <<<"$offered" || fail "serve.conf's key $key is no option of docreg serve"
  done < <(sed -n 's/^# *\([a-z-]*\) = .*/\1/p; s/^\([a-z-]*\) = .*/\1/p' "$conf")
  # The configuration as shipped is one docreg serve reads (the files it names aside).
  env -u LANGUAGE LC_ALL=C.UTF-8 "$docreg" serve --config "$conf" --listen 192.0.2.1:1 \
    >/dev/null 2>"$scratch/serve.err" && fail "docreg serve listened without TLS"
  grep -q "without TLS" "$scratch/serve.err" || fail "docreg serve refused serve.conf: $(cat "$scratch/serve.err")"
}

case ${2:-} in
  runs | manual | completion | desktop | service) "$2" ;;
  *)
    sed -n '4,12p' "$0" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ]
