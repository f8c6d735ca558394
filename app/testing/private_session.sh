#!/usr/bin/env bash
# Runs a command on a D-Bus session of its own whose accessibility bus is its
# own as well. The accessibility bus's launcher puts its socket at one fixed
# place for a user and an X display ($XDG_RUNTIME_DIR/at-spi/bus_N, or
# ~/.cache/at-spi/ without it), so two sessions on one X server would take
# each other's bus: a test driving quibo over AT-SPI would look for it on the
# other test's bus. Each session here gets a runtime folder of its own.
#   private_session.sh [dbus-run-session options] -- COMMAND [ARGUMENTS...]
set -euo pipefail
runtime=$(mktemp -d "${TMPDIR:-/tmp}/quibo-session-XXXXXX")
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
XDG_RUNTIME_DIR=$runtime dbus-run-session "$@"
