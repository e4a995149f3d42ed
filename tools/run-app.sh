#!/usr/bin/env bash
# Installs what Wendar needs, builds the application (not the tests) and starts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-dependencies.sh"
"$top/tools/build.sh" wendar_app
build=${WENDAR_BUILD:-$top/build}
data=${XDG_DATA_HOME:-$HOME/.local/share}
# The services are started by the session bus on demand; point it at the build tree.
mkdir -p "$data/dbus-1/services" "$data/applications"
for f in "$build"/dbus-services/*.service; do
  [ -e "$f" ] && cp "$f" "$data/dbus-1/services/"
done
# The desktop entry, so that the desktop's launcher lists the application.
cp "$build/share/applications/dev.zorvane.Wendar.desktop" "$data/applications/"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: run this inside a desktop session (or under xvfb-run for a headless check)." >&2
  exit 1
fi
# GTK and the services need a session bus; give the application one when there is none.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$build/bin/wendar" "$@"
fi
exec "$build/bin/wendar" "$@"
