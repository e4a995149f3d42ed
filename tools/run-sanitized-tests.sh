#!/usr/bin/env bash
# Builds the whole suite with clang's AddressSanitizer and UndefinedBehaviorSanitizer
# in a build folder of its own (./build-sanitized or $WENDAR_SANITIZED_BUILD) and runs
# it the way CI does. Extra arguments go to ctest (for example -R KestroAgent).
#
# -fno-sanitize=function: clang 14 reports the indirect calls that coroutine frames
# make through their resume function as type mismatches, which they are not.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${WENDAR_SANITIZED_BUILD:-$top/build-sanitized}
jobs=${WENDAR_JOBS:-4}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/wendar-ccache}
flags="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$jobs"
# GLib and GTK keep caches for the life of the process; leak reports of those would
# drown real findings, so leak checking is off. Every other finding ends the test,
# but for the third-party ones listed (with the reason) in tools/ubsan-suppressions.txt.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0}
# The suppressions' path goes in quotes: the sanitizers end a value at a space.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=\"$top/tools/ubsan-suppressions.txt\"}
mkdir -p /run/sshd 2>/dev/null || true
cd "$build"
# Each test program runs on a session bus of its own; the caller's is no test's.
# The run leaves the home and the temporary folder as it found them.
exec "$top/tools/run-leaving-nothing-behind.sh" "$build" \
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  ctest --output-on-failure --no-tests=error -j "$jobs" "$@"
