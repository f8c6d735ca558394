#!/usr/bin/env bash
# quibo in a Wayland session without any X11 display: a headless weston of
# its own, no DISPLAY, and a session bus without a desktop portal. The
# desktop-wide Enter cannot exist there, so quibo must say once that Enter
# sends from the input box, and keep its window up.
#   private_session.sh --config-file=BUS.conf -- wayland_test.sh PATH/TO/quibo
set -euo pipefail
quibo=$1
work=$(mktemp -d)
chmod 700 "$work"
weston_pid=""
quibo_pid=""
cleanup() {
  [ -n "$quibo_pid" ] && kill "$quibo_pid" 2>/dev/null || true
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$work
weston --backend=headless-backend.so --socket=quibo-test --idle-time=0 >"$work/weston.log" 2>&1 &
weston_pid=$!
for _ in $(seq 1 300); do [ -S "$work/quibo-test" ] && break; sleep 0.1; done
[ -S "$work/quibo-test" ] || { echo "weston did not start:"; cat "$work/weston.log"; exit 1; }

env -u DISPLAY -u QT_QPA_PLATFORM WAYLAND_DISPLAY=quibo-test XDG_DATA_HOME="$work" \
  XDG_CONFIG_HOME="$work" "$quibo" --no-robot --no-history --service 127.0.0.1:9 \
  >"$work/out" 2>"$work/err" &
quibo_pid=$!
line="quibo: no desktop portal on the session bus: Enter sends from the input box only"
for _ in $(seq 1 300); do grep -qF "$line" "$work/err" && break; sleep 0.1; done
if ! kill -0 "$quibo_pid" 2>/dev/null; then
  echo "quibo ended under Wayland:"; cat "$work/err"; exit 1
fi
count=$(grep -cF "$line" "$work/err" || true)
if [ "$count" != 1 ]; then
  echo "expected the Enter line once on stderr, got $count:"; cat "$work/err"; exit 1
fi
if grep -q "Could not load the Qt platform plugin\|could not connect to display" "$work/err"; then
  echo "quibo did not run on Wayland:"; cat "$work/err"; exit 1
fi
echo "quibo runs on Wayland with Enter in the input box"
