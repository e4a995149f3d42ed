#!/usr/bin/env bash
# Installs what Wendar needs, builds it and starts the application.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-dependencies.sh"
"$top/tools/build.sh"
build=${WENDAR_BUILD:-$top/build}
# The services are started by the session bus on demand; point it at the build tree.
mkdir -p "$HOME/.local/share/dbus-1/services"
for f in "$build"/dbus-services/*.service; do
  [ -e "$f" ] && cp "$f" "$HOME/.local/share/dbus-1/services/"
done
exec "$build/bin/wendar" "$@"
