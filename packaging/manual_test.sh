#!/usr/bin/env bash
# The manual pages against the programs they describe: every option --help
# lists is in the page's OPTIONS and in the README that documents the
# program, every environment variable --help names is in ENVIRONMENT, every
# file --help names is in FILES, and groff renders the page without a warning.
#   manual_test.sh QUIBO QUIBO_ROBOT BUILT_PAGES_DIR SOURCE_DIR
set -euo pipefail
quibo=$1 robot=$2 pages=$3 source=$4
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The text of section $2 of the man page $1 (up to the next .SH).
section() { awk -v name="$2" '/^\.SH /{inside = ($2 == name)} inside' "$1"; }

# The long options a --help text lists at the start of its lines.
options_of() { grep -oE '^ +(-[a-zA-Z], )?--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' | sort -u; }

check_program() {  # name, help text, page, readme
  local name=$1 help=$2 page=$3 readme=$4
  local options files variables
  options=$(options_of <<<"$help")
  [ -n "$options" ] || fail "$name: --help lists no options"
  for option in $options; do
    local roff=${option//-/\\-}
    section "$page" OPTIONS | grep -qF -- "$roff" || fail "$name: $option is not in the page's OPTIONS"
    grep -qF -- "$option" "$readme" || fail "$name: $option is not in $(basename "$readme")"
  done
  variables=$(grep -oE '\b(QUIBO|XDG)_[A-Z_]+\b' <<<"$help" | sort -u || true)
  for variable in $variables; do
    section "$page" ENVIRONMENT | grep -qF "$variable" ||
      fail "$name: $variable is not in the page's ENVIRONMENT"
  done
  # The config file's keys, where --help lists them ("Keys: a b c").
  for key in $(sed -n 's/^ *Keys: *//p' <<<"$help"); do
    section "$page" FILES | grep -qF "$key=" || fail "$name: the key $key is not in the page's FILES"
    grep -qF "$key" "$readme" || fail "$name: the key $key is not in $(basename "$readme")"
  done
  files=$(grep -oE '[A-Za-z0-9_.-]+\.(conf|txt|sqlite3)\b' <<<"$help" | sort -u || true)
  for file in $files; do
    section "$page" FILES | grep -qF "$file" || fail "$name: $file is not in the page's FILES"
  done
  local warnings
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "$name: groff warns: $warnings"
}

check_program quibo "$("$quibo" --help)" "$pages/quibo.1" "$source/README.md"
check_program quibo-robot "$("$robot" --help)" "$pages/quibo-robot.1" "$source/robot/README.md"

[ "$failures" -eq 0 ] || exit 1
echo "the manual pages and READMEs name every option, variable and file --help names"
