#!/usr/bin/env bash
# Runs a command on an X server of its own: a window test that waits for
# robots, engines and idle ends need not hold the shared test display (and
# every other window test with it) for its whole run, and nothing it types
# or grabs can reach another test's window.
#   own_display.sh COMMAND [ARGUMENTS...]
set -euo pipefail
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quibo-display-XXXXXX")
# The server goes with this script however it ends, a test's timeout included.
setpriv --pdeathsig KILL -- Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$scratch"' EXIT
trap 'exit 143' TERM INT
for _ in $(seq 1 100); do [ -s "$scratch/display" ] && break; sleep 0.05; done
[ -s "$scratch/display" ] || { echo "Xvfb did not start:" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
status=0
DISPLAY=":$(cat "$scratch/display")" QT_QPA_PLATFORM=xcb "$@" || status=$?
exit $status
