#!/usr/bin/env bash
# Configures and builds Wendar into ./build (or $WENDAR_BUILD): everything, or
# only the targets named (tools/run-app.sh names wendar_app, the application).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${WENDAR_BUILD:-$top/build}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/wendar-ccache}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  set -- --target "$@"
fi
cmake --build "$build" -j "$(nproc)" "$@"
