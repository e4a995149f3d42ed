#!/bin/sh
# Prints the folder in which each test program gets a folder of its own, its
# TMPDIR while it runs (run-test-program.sh): $TMPDIR (default /tmp) when it
# can hold what the tests make there, else /tmp. The folder must
# - have a short path: a unix socket's path may not be longer than 107 bytes,
#   and the tests make theirs up to 72 characters below the program's folder
#   (<folder>/wendar-home-XXXXXX/Library/dev.zorvane.Wendar/repository_updates.sock),
#   which is named "<run>-XXX" ($WENDAR_TEST_RUN: "wendar-<pid>", 18 characters
#   at most), so the path may have 107 - 72 - 1 - 18 = 16 characters;
# - be a path that a bus address takes as it is (letters, digits and "-_./"):
#   each program's buses listen in its folder;
# - be one that every user can pass through: the tests' throwaway users have
#   their homes there;
# - be a writable folder.
# When neither will do, it says so in one line and fails: no test could run.
longest=16

fits() {
  [ ${#1} -le $longest ] || return 1
  case $1 in
  /*) ;;
  *) return 1 ;;
  esac
  case $1 in
  *[!-A-Za-z0-9_./]*) return 1 ;;
  esac
  [ -d "$1" ] && [ -w "$1" ] || return 1
  folder=$(realpath -e -- "$1") || return 1
  while :; do
    case $(stat -c %A -- "$folder") in
    *[xt]) ;;
    *) return 1 ;;
    esac
    [ "$folder" = / ] && return 0
    folder=$(dirname -- "$folder")
  done
}

for candidate in "${TMPDIR:-/tmp}" /tmp; do
  if fits "$candidate"; then
    printf '%s\n' "$candidate"
    exit 0
  fi
done
echo "No folder for the test programs: TMPDIR (${TMPDIR:-unset}) or else /tmp must be a writable folder that every user can pass through, its path at most $longest characters of letters, digits and -_./ (the tests' sockets lie below it)" >&2
exit 1
