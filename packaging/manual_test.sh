#!/usr/bin/env bash
# The manual pages against the programs they describe: every option --help
# lists is in the page's OPTIONS and in the README that documents the
# program, every environment variable --help names is in ENVIRONMENT, every
# file --help names is in FILES, and groff renders the page without a warning.
# The Chinese page (zh_CN/quibo.1) is held to quibo's --help under
# zh_CN.UTF-8 in the same way, under its Chinese section names.
#   manual_test.sh QUIBO QUIBO_ROBOT BUILT_PAGES_DIR SOURCE_DIR
set -euo pipefail
quibo=$1 robot=$2 pages=$3 source=$4
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The text of section $2 of the man page $1 (up to the next .SH).
section() { awk -v name="$2" '/^\.SH /{inside = ($2 == name)} inside' "$1"; }

# The long options a --help text lists at the start of its lines.
options_of() { grep -oE '^ +(-[a-zA-Z], )?--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' | sort -u; }

# The section names and the label of the config file's keys of a page.
english=(OPTIONS ENVIRONMENT FILES "Keys:")
chinese=(选项 环境 文件 "键：")

check_program() {  # name, help text, page, readme, words (one of the arrays above)
  local name=$1 help=$2 page=$3 readme=$4
  local -n words=$5
  local options_section=${words[0]} environment_section=${words[1]} files_section=${words[2]}
  local keys_label=${words[3]}
  local options files variables
  # Each section read whole first: grep -q quits at its first match, and
  # under pipefail a section still being written into the pipe would fail.
  local options_text environment_text files_text
  options_text=$(section "$page" "$options_section")
  environment_text=$(section "$page" "$environment_section")
  files_text=$(section "$page" "$files_section")
  options=$(options_of <<<"$help")
  [ -n "$options" ] || fail "$name: --help lists no options"
  for option in $options; do
    local roff=${option//-/\\-}
    grep -qF -- "$roff" <<<"$options_text" ||
      fail "$name: $option is not in the page's $options_section"
    grep -qF -- "$option" "$readme" || fail "$name: $option is not in $(basename "$readme")"
  done
  variables=$(grep -oE '\b(QUIBO|XDG)_[A-Z_]+\b' <<<"$help" | sort -u || true)
  for variable in $variables; do
    grep -qF "$variable" <<<"$environment_text" ||
      fail "$name: $variable is not in the page's $environment_section"
  done
  # The config file's keys, where --help lists them ("Keys: a b c").
  for key in $(sed -n "s/^ *$keys_label *//p" <<<"$help"); do
    grep -qF "$key=" <<<"$files_text" ||
      fail "$name: the key $key is not in the page's $files_section"
    grep -qF "$key" "$readme" || fail "$name: the key $key is not in $(basename "$readme")"
  done
  files=$(grep -oE '[A-Za-z0-9_.-]+\.(conf|txt|sqlite3)\b' <<<"$help" | sort -u || true)
  for file in $files; do
    grep -qF "$file" <<<"$files_text" ||
      fail "$name: $file is not in the page's $files_section"
  done
  local warnings
  # Rendered, not only read: a line groff cannot break is found on output.
  warnings=$(groff -K utf8 -man -Tutf8 -ww "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "$name: groff warns: $warnings"
}

in_language() { env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$1" "${@:2}"; }
check_program quibo "$(in_language C.UTF-8 "$quibo" --help)" "$pages/quibo.1" \
  "$source/README.md" english
check_program quibo-robot "$(in_language C.UTF-8 "$robot" --help)" "$pages/quibo-robot.1" \
  "$source/robot/README.md" english
zh_help=$(in_language zh_CN.UTF-8 "$quibo" --help)
grep -q '选项：' <<<"$zh_help" || fail "quibo --help under zh_CN.UTF-8 is not in Chinese"
check_program "quibo (zh_CN)" "$zh_help" "$pages/zh_CN/quibo.1" "$source/README.md" chinese

[ "$failures" -eq 0 ] || exit 1
echo "the manual pages and READMEs name every option, variable and file --help names"
