#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole suite. Each test
# program runs on a session bus of its own that starts no desktop service, and
# each one that shows windows starts an Xvfb display of its own; no test uses
# the caller's bus or display.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-dependencies.sh"
"$top/tools/build.sh"
build=${WENDAR_BUILD:-$top/build}
mkdir -p /run/sshd
cd "$build"
# Tests never touch the running user's home (~/.ssh, the desktop's caches and
# keyrings, the application's own folders): compare all of it before and after,
# but for the source tree, the build folder and the build's compiler cache.
listHome() {
  "$top/tools/home-folder-listing.sh" "$top" "$build" "${CCACHE_DIR:-$HOME/.cache/wendar-ccache}"
}
before=$(listHome)
status=0
env -u DISPLAY -u WAYLAND_DISPLAY dbus-run-session --config-file="$top/tests/support/suite-session-bus.conf" -- \
  ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@" || status=$?
after=$(listHome)
if [ "$before" != "$after" ]; then
  echo "FAILED: the suite changed the running user's home (< before, > after):" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
  exit 1
fi
exit $status
