#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole suite. Each test
# program runs on a session bus of its own that starts no desktop service, and
# each one that shows windows starts an Xvfb display of its own; no test uses
# the caller's bus or display.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# Where the test programs can have no temporary folder, no test could run: say
# so at once (tests/support/program-folder-base.sh).
"$top/tests/support/program-folder-base.sh" >/dev/null
"$top/tools/install-dependencies.sh" --tests
"$top/tools/build.sh"
build=${WENDAR_BUILD:-$top/build}
mkdir -p /run/sshd
cd "$build"
# Tests never touch the running user's home (~/.ssh, the desktop's caches and
# keyrings, the application's own folders) and leave nothing in the temporary
# folder: both are checked (tools/run-leaving-nothing-behind.sh).
exec "$top/tools/run-leaving-nothing-behind.sh" "$build" \
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
