#!/bin/sh
# Brings every catalogue up to date with the texts marked in quibo's sources
# (Tr("quibo", ...), QT_TRANSLATE_NOOP("quibo", ...), and QUIBO_TR_NOOP("quibo",
# ...) below app/, where nothing knows Qt): new texts come in
# unfinished, texts no longer in the sources go. Then translate the new ones
# (linguist, or by hand in the .ts) and run the build.
#   app/translations/update.sh [SOURCE_ROOT [TS_FILE...]]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=${1:-$here/../..}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- "$here"/quibo_*.ts
lupdate=${QUIBO_LUPDATE:-/usr/lib/qt6/bin/lupdate}
sources=$(cd "$root" && find app web -path app/testing -prune -o \( -name '*.cpp' -o -name '*.h' \) \
  ! -name '*_test.cpp' ! -name '*_fuzz.cpp' -print | sort | sed "s|^|$root/|")
# shellcheck disable=SC2086
exec "$lupdate" -silent -locations none -no-obsolete -tr-function-alias translate+=Tr,QT_TRANSLATE_NOOP+=QUIBO_TR_NOOP \
  $sources -ts "$@"
