#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole suite under a private
# session bus. Each test program that shows windows starts an Xvfb display of
# its own; no test uses the caller's display.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-dependencies.sh"
"$top/tools/build.sh"
build=${WENDAR_BUILD:-$top/build}
mkdir -p /run/sshd
cd "$build"
# Tests never touch the running user's ~/.ssh: compare it before and after.
before=$("$top/tools/ssh-folder-checksum.sh")
status=0
env -u DISPLAY -u WAYLAND_DISPLAY dbus-run-session -- \
  ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@" || status=$?
after=$("$top/tools/ssh-folder-checksum.sh")
if [ "$before" != "$after" ]; then
  echo "FAILED: the suite changed the running user's ~/.ssh" >&2
  exit 1
fi
exit $status
