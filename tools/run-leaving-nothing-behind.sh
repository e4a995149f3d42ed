#!/usr/bin/env bash
# Runs a command (a run of the test suite) and fails, naming it, when the command
# left anything behind: anything it wrote in the running user's home folder (but
# in the source tree, the build folder, the build's compiler cache and the
# temporary folder, which the build and the tests write), or anything new in
# $TMPDIR (default /tmp), or in /tmp when the test programs have their folders
# there (tests/support/program-folder-base.sh), that the suite's programs name
# there, all of which start with "wendar-". Where the test programs can have no
# folder at all, it says so in one line and runs nothing.
#
# The command runs in a mount namespace of its own in which the home is
# read-only but for those folders (tools/in-read-only-home.sh): a write there
# fails in the test that made it, with an error that names the path, and what
# other programs on the machine write in the home meanwhile (a second build, an
# editor, a shell's history) is none of the run's. Where no mount namespace can
# be made (no right to), the home is listed before and after the command
# instead (tools/home-folder-listing.sh), and a change, whoever made it, fails
# the run. The first line of the output says which of the two checks the run.
#
# Each test program runs with a temporary folder of its own as TMPDIR, removed
# when the program ends however it ends (tests/support/run-test-program.sh), so
# what its fixtures make goes with it. The folders carry the run's name
# (WENDAR_TEST_RUN, set here): one of this run's that is left escaped its
# removal (a program ctest killed at its time limit, or a process that
# outlived its program). It fails the run, and is named and removed. Any other
# new name starting with "wendar-" is only named: another program on the
# machine (a second run of the suite, a build, a tool run by hand) may have
# made it in the same folder meanwhile. Names of other runs' program folders,
# and anything not starting with "wendar-", are not even named: other
# programs write into /tmp all the time.
#
# Left in /tmp itself, by what names it there whatever TMPDIR says: the lock
# file that serialises the tests' changes to the machine's user accounts
# (/tmp/wendar-test-users.lock: every test program on the machine must lock the
# same file, so it stays) and the X displays' sockets and lock files, which
# Xvfb removes as it ends.
#
# Usage: run-leaving-nothing-behind.sh <build folder> <command> [arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
home=$(getent passwd "$(id -u)" | cut -d: -f6)
writable=("$top" "$build" "${CCACHE_DIR:-$HOME/.cache/wendar-ccache}" "${TMPDIR:-/tmp}")
readOnlyHome=("$top/tools/in-read-only-home.sh" "$home" "${writable[@]}" --)
listHome() {
  "$top/tools/home-folder-listing.sh" "${writable[@]}"
}
export WENDAR_TEST_RUN=wendar-$$
temporaries=("${TMPDIR:-/tmp}")
programFolders=$("$top/tests/support/program-folder-base.sh") || exit 1
if [ "$(realpath -m -- "$programFolders")" != "$(realpath -m -- "${temporaries[0]}")" ]; then
  temporaries+=("$programFolders")
fi
why="no home folder"
if [ -d "$home" ] && why=$("${readOnlyHome[@]}" true 2>&1); then
  echo "The home check: the suite sees $home read-only, but for the source tree, the build folder, the compiler cache and the temporary folder"
  set -- "${readOnlyHome[@]}" "$@"
  listHome() { :; }
else
  echo "The home check: no mount namespace here ($why): $home is listed before and after the run, and a change made meanwhile by any program fails it"
fi
listTemporary() {
  (cd "$1" && find . -mindepth 1 -maxdepth 1 -name 'wendar-*' -printf '%P\n' | LC_ALL=C sort)
}
before=$(listHome)
declare -A temporaryBefore
for temporary in "${temporaries[@]}"; do
  temporaryBefore[$temporary]=$(listTemporary "$temporary")
done
status=0
"$@" || status=$?
after=$(listHome)
if [ "$before" != "$after" ]; then
  echo "FAILED: the suite changed the running user's home (< before, > after):" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
  status=1
fi
for temporary in "${temporaries[@]}"; do
  # comm compares in C's order, as the lists were sorted: another locale's
  # order would name old entries as new.
  appeared=$(LC_ALL=C comm -13 <(printf '%s\n' "${temporaryBefore[$temporary]}") <(listTemporary "$temporary"))
  ours=$(awk -v run="$WENDAR_TEST_RUN-" 'index($0, run) == 1' <<<"$appeared")
  others=$(awk -v run="$WENDAR_TEST_RUN-" 'index($0, run) != 1' <<<"$appeared" |
    grep -v -x -e '' -e 'wendar-test-users.lock' -e 'wendar-...' -e 'wendar-[0-9]*-...' || true)
  if [ -n "$others" ]; then
    echo "Not counted: new in $temporary during the run, but not made by this run's test programs:"
    sed 's/^/  /' <<<"$others"
  fi
  if [ -n "$ours" ]; then
    echo "FAILED: the suite left this in $temporary:" >&2
    while read -r name; do
      echo "  $name" >&2
      find "$temporary/$name" -mindepth 1 -maxdepth 1 -printf '    %P\n' >&2 2>/dev/null || true
      rm -rf --one-file-system "${temporary:?}/$name"
    done <<<"$ours"
    status=1
  fi
done
exit $status
