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
  # shellcheck disable=SC2086
  [ -n "$quibo_pid" ] && kill $quibo_pid 2>/dev/null || true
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

# Once in English and once in Chinese, side by side: the line follows the
# user's language.
declare -A lines=(
  [C.UTF-8]="quibo: no desktop portal on the session bus: Enter sends from the input box only"
  [zh_CN.UTF-8]="quibo: 会话总线上没有桌面门户：只能在输入框中按回车键发送"
)
declare -A pids=()
for language in "${!lines[@]}"; do
  env -u DISPLAY -u QT_QPA_PLATFORM -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$language" \
    WAYLAND_DISPLAY=quibo-test XDG_DATA_HOME="$work" XDG_CONFIG_HOME="$work" \
    "$quibo" --no-robot --no-history --service 127.0.0.1:9 \
    >"$work/out.$language" 2>"$work/err.$language" &
  pids[$language]=$!
  quibo_pid+=" $!"
done
for language in "${!lines[@]}"; do
  line=${lines[$language]} err="$work/err.$language"
  for _ in $(seq 1 300); do grep -qF "$line" "$err" && break; sleep 0.1; done
  if ! kill -0 "${pids[$language]}" 2>/dev/null; then
    echo "quibo ended under Wayland ($language):"; cat "$err"; exit 1
  fi
  count=$(grep -cF "$line" "$err" || true)
  if [ "$count" != 1 ]; then
    echo "expected the Enter line once on stderr ($language), got $count:"; cat "$err"; exit 1
  fi
  if grep -q "Could not load the Qt platform plugin\|could not connect to display" "$err"; then
    echo "quibo did not run on Wayland ($language):"; cat "$err"; exit 1
  fi
done
echo "quibo runs on Wayland with Enter in the input box, and says so in the user's language"
