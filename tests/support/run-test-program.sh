#!/bin/sh
# Runs one test program as ctest does (see wendar_test in tests/CMakeLists.txt):
# with a temporary folder of its own as TMPDIR (in $TMPDIR, or in /tmp when
# that will not do: program-folder-base.sh), for the program and everything
# it starts, on a session bus of its own (tests/support/suite-session-bus.conf)
# that listens in that folder too, and, where asked, in a PID namespace of its
# own (in-own-pid-namespace.sh). The folder goes when the program ends, passed
# or failed, ended by a critical or killed with its namespace: what its
# fixtures kept for its whole life (an Xvfb display and its log, a private
# accessibility bus) and what a failed run left goes with it. A failing
# program's logs (*.log) are kept first in the folder named by its first
# argument, under the build folder, and the output says so. The folder's name
# starts with $WENDAR_TEST_RUN (default "wendar"), which names the run of the
# suite it belongs to (tools/run-leaving-nothing-behind.sh).
#
# Usage: run-test-program.sh <logs folder> [--own-pid-namespace] <program> [arguments...]
logs=$1
shift
ownPidNamespace=no
if [ "${1:-}" = --own-pid-namespace ]; then
  ownPidNamespace=yes
  shift
fi
here=$(cd "$(dirname "$0")" && pwd)
# A short name in $TMPDIR, or in /tmp where TMPDIR cannot hold what the tests
# make below it (program-folder-base.sh).
base=$("$here/program-folder-base.sh") || exit 1
folder=$(mktemp -d "$base/${WENDAR_TEST_RUN:-wendar}-XXX") || exit 1
# The tests' throwaway users reach their home folders below it.
chmod 0755 "$folder"
mkdir -m 0700 "$folder/bus"
sed "s|<listen>unix:tmpdir=/tmp</listen>|<listen>unix:dir=$folder/bus</listen>|" \
  "$here/suite-session-bus.conf" >"$folder/bus/session.conf"
if ! grep -q "<listen>unix:dir=$folder/bus</listen>" "$folder/bus/session.conf"; then
  echo "run-test-program.sh: suite-session-bus.conf no longer listens in /tmp; adjust this script" >&2
  rm -rf "$folder"
  exit 1
fi

# Tests compare the toolkit's own texts (GTK's, libadwaita's) in English,
# whatever language the caller reads: messages are untranslated (LC_MESSAGES=C,
# and no LANGUAGE to choose a translation before it). The rest of the caller's
# locale stays, and a test may still set any of it for itself or for a program
# it starts; LC_ALL, which would override them all, becomes LANG.
if [ -n "${LC_ALL:-}" ]; then
  export LANG="$LC_ALL"
  unset LC_ALL LC_CTYPE LC_NUMERIC LC_TIME LC_COLLATE LC_MONETARY LC_PAPER LC_NAME LC_ADDRESS \
    LC_TELEPHONE LC_MEASUREMENT LC_IDENTIFICATION
fi
export LC_MESSAGES=C
unset LANGUAGE

set -- dbus-run-session --config-file="$folder/bus/session.conf" -- "$@"
if [ $ownPidNamespace = yes ]; then
  set -- "$here/in-own-pid-namespace.sh" "$@"
fi
# GoogleTest writes what a test captures of standard output (and leaves it when
# the test fails meanwhile) to TEST_TMPDIR, else to /tmp.
TMPDIR=$folder TEST_TMPDIR=$folder "$@"
status=$?

rm -rf "$logs"
if [ $status -ne 0 ]; then
  (cd "$folder" && find . -type f -name '*.log') | while read -r log; do
    mkdir -p "$logs/$(dirname "$log")"
    cp "$folder/$log" "$logs/$log"
  done
  if [ -d "$logs" ]; then
    echo "The logs of this run are kept in $logs"
  fi
fi
rm -rf --one-file-system "$folder"
exit $status
