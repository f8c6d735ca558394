#!/usr/bin/env bash
# Runs a command on a D-Bus session of its own whose accessibility bus is its
# own as well. The accessibility bus's launcher puts its socket at one place
# for a user and an X display ($XDG_RUNTIME_DIR/at-spi/bus_N, or
# ~/.cache/at-spi/ without it), so two sessions at once would take each
# other's bus and a test would look for its quibo on the other test's bus.
# Each session here gets a runtime folder of its own. (The bus configuration
# the tests give, app/testing/session_bus.conf.in, also keeps the launcher
# from publishing its address on the X server's root window.)
#   private_session.sh [dbus-run-session options] -- COMMAND [ARGUMENTS...]
set -euo pipefail
runtime=$(mktemp -d "${TMPDIR:-/tmp}/quibo-session-XXXXXX")
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
XDG_RUNTIME_DIR=$runtime dbus-run-session "$@"
