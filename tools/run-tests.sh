#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole suite under a private
# session bus and a virtual X display.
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
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@" || status=$?
after=$("$top/tools/ssh-folder-checksum.sh")
if [ "$before" != "$after" ]; then
  echo "FAILED: the suite changed the running user's ~/.ssh" >&2
  exit 1
fi
exit $status
