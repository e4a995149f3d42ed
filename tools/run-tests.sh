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
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
