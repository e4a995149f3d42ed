#!/usr/bin/env bash
# Runs one test program as ctest does (see wendar_test in tests/CMakeLists.txt):
# with a temporary folder of its own as TMPDIR (in $TMPDIR, or in /tmp when
# that will not do: program-folder-base.sh), for the program and everything
# it starts, on a session bus of its own (tests/support/suite-session-bus.conf)
# that listens in that folder too, and in a PID namespace of its own where one
# can be made (in-own-pid-namespace.sh), whose end ends every process the
# program left. The folder goes when the program ends, passed or failed, ended
# by a critical or killed with its namespace: what its fixtures kept for its
# whole life (an Xvfb display and its log, a private accessibility bus) and
# what a failed run left goes with it. A failing program's logs (*.log) are
# kept first in the folder named by its first argument, under the build
# folder, and the output says so. The folder's name starts with
# $WENDAR_TEST_RUN (default "wendar"), which names the run of the suite it
# belongs to (tools/run-leaving-nothing-behind.sh).
#
# WENDAR_TEST_TIME_LIMIT (seconds, from wendar_test): a program still running
# then has hung. It is stopped here, before ctest's own limit kills it with
# nothing to show: the output first names the test case that was running and
# shows the stack of every thread of the program and of the processes under
# it (gdb), and its logs are kept as a failure's.
#
# The throwaway accounts that the program's fixtures made (tests/support/
# ThrowawayUser) have their homes in the program's folder: those that a crash
# or the stop left are removed, their processes ended first.
#
# Usage: run-test-program.sh <logs folder> [--choosing-process-numbers] <program> [arguments...]
# --choosing-process-numbers: the program may rewind its namespace's counter of
# process numbers (OWN_PID_NAMESPACE of wendar_test).
logs=$1
shift
namespaceOptions=()
if [ "${1:-}" = --choosing-process-numbers ]; then
  namespaceOptions=(--choosing-process-numbers)
  shift
fi
timeLimit=${WENDAR_TEST_TIME_LIMIT:-}
unset WENDAR_TEST_TIME_LIMIT
case $timeLimit in
*[!0-9]*) timeLimit= ;;
esac
program=${1##*/}
here=$(cd "$(dirname "$0")" && pwd)
# A short name in $TMPDIR, or in /tmp where TMPDIR cannot hold what the tests
# make below it (program-folder-base.sh).
base=$("$here/program-folder-base.sh") || exit 1
folder=$(mktemp -d "$base/${WENDAR_TEST_RUN:-wendar}-XXX") || exit 1
# The tests' throwaway users reach their home folders below it.
chmod 0755 "$folder"
mkdir -m 0700 "$folder/bus" "$folder/runner"
sed "s|<listen>unix:tmpdir=/tmp</listen>|<listen>unix:dir=$folder/bus</listen>|" \
  "$here/suite-session-bus.conf" >"$folder/bus/session.conf"
if ! grep -q "<listen>unix:dir=$folder/bus</listen>" "$folder/bus/session.conf"; then
  echo "run-test-program.sh: suite-session-bus.conf no longer listens in /tmp; adjust this script" >&2
  rm -rf "$folder"
  exit 1
fi

# Every process below pid, parents before their children.
descendantsOf() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2; order[NR] = $1 }
    END {
      below[root] = 1
      do {
        grew = 0
        for (i = 1; i <= NR; i++) {
          pid = order[i]
          if (!(pid in below) && (parent[pid] in below)) { below[pid] = 1; found[++count] = pid; grew = 1 }
        }
      } while (grew)
      for (i = 1; i <= count; i++) print found[i]
    }'
}

# The program's processes: everything below the program's dbus-run-session
# (the process started here, or the namespace's first process below it) but
# its session bus, whose services stay.
programProcesses() {
  local session=$1 pid
  [ "$(cat "/proc/$session/comm" 2>/dev/null)" = dbus-run-sessio ] || session=$(pgrep -P "$1" -x dbus-run-sessio)
  [ -n "$session" ] || return 0
  for pid in $(descendantsOf "$session"); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = dbus-daemon ] && [ "$(ps -o ppid= -p "$pid" | tr -d ' ')" = "$session" ]; then
      continue
    fi
    echo "$pid"
  done
}

# The gtest case that printed "[ RUN ]" and no end yet.
runningTestCase() {
  awk '
    match($0, /\[ RUN      \] /) { running = substr($0, RSTART + RLENGTH); next }
    match($0, /\[ +(OK|FAILED|SKIPPED) +\] /) {
      ended = substr($0, RSTART + RLENGTH)
      sub(/ \(.*$/, "", ended)
      if (ended == running) running = ""
    }
    END { print running }' "$folder/runner/output"
}

# Says which case was running and shows the stacks of the program's processes.
showWhereItHung() {
  local started=$1 pid running capture processes=() captures=() dumps=()
  echo "run-test-program.sh: $program still runs after its time limit of $timeLimit s; it is stopped."
  running=$(runningTestCase)
  if [ -n "$running" ]; then
    echo "The test case that was running: $running"
  else
    echo "No test case was running: the time went in a set-up or tear-down around the cases."
  fi
  mapfile -t processes < <(programProcesses "$started")
  # What the running test had taken of the program's output with gtest's
  # capture and not yet shown: the capture's file is the program's standard
  # output or error meanwhile (gtest keeps it in /tmp whatever TEST_TMPDIR
  # says, and leaves it there when the program is killed).
  mapfile -t captures < <(for pid in "${processes[@]}"; do
    readlink "/proc/$pid/fd/1" "/proc/$pid/fd/2"
  done 2>/dev/null | grep '/gtest_captured_stream\.[^/]*$' | sort -u)
  for capture in "${captures[@]}"; do
    echo "The output that the test had captured and not shown ($capture):"
    cat -- "$capture"
    rm -f -- "$capture"
  done
  if ! command -v gdb >/dev/null; then
    echo "gdb is not installed: no stacks to show."
    return
  fi
  # Each gdb stops only its own process, and briefly: all at once, so the
  # stacks are of about the same moment. On a machine so busy that a gdb
  # takes half a minute, its stacks are given up: ctest's limit follows 90 s
  # after this one, and the clean-up below must still fit in before it.
  for pid in "${processes[@]}"; do
    # Named first: a process may end while the others' stacks are taken.
    echo "Stacks of process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >"$folder/runner/stacks-$pid"
    DEBUGINFOD_URLS= timeout -k 5 30 gdb --nx --batch -iex 'set debuginfod enabled off' \
      -ex 'set print thread-events off' -ex 'thread apply all bt' -p "$pid" \
      </dev/null >>"$folder/runner/stacks-$pid" 2>&1 &
    dumps+=($!)
  done
  [ ${#dumps[@]} -eq 0 ] || wait "${dumps[@]}"
  for pid in "${processes[@]}"; do
    echo
    grep -v -e '^\[New LWP' -e '^\[Inferior .* detached\]' -e '^\[Thread debugging using libthread_db' \
      -e '^Using host libthread_db' -e '^warning: Target and debugger are in different PID namespaces' \
      -e "^[0-9][0-9]*$(printf '\t')" "$folder/runner/stacks-$pid"
  done
}

# Waits up to $1 seconds for the child $2, whose exit status it leaves in
# $waitedStatus; fails when the child still runs. It looks five times a
# second, pausing on a pipe that nothing writes to rather than starting a
# sleep each time. (The shell reaps a child that ends as soon as it can: it is
# gone from the process table while or before this looks.)
waitAtMost() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$2" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    read -r -t 0.2 -u "$pause" _
  done
  wait "$2"
  waitedStatus=$?
}

# Ends the process started here and everything below it: each is stopped
# first, so that none starts another or leaves its children to init meanwhile.
stopProcessTree() {
  local tree round
  for round in 1 2 3; do
    tree="$1 $(descendantsOf "$1")"
    # shellcheck disable=SC2086 # one pid a word
    kill -STOP $tree 2>/dev/null
  done
  # shellcheck disable=SC2086
  kill -KILL $tree $(descendantsOf "$1") 2>/dev/null
}

# Ends the processes of the throwaway accounts that the program's fixtures
# made and left (a crash, or the stop above), then removes the accounts. They
# are the accounts whose homes lie in this program's folder: no other program
# has one there. Under the lock with which the fixtures change accounts, so
# that the name still has the id that is ended.
removeTheProgramsAccounts() {
  [ "$(id -u)" = 0 ] || return 0
  local accounts name uid attempt
  accounts=$(awk -F: -v folder="$folder/" \
    '$1 ~ /^wdt[0-9]+x[0-9]+$/ && $5 ~ /^wendar test user/ && index($6, folder) == 1 { print $1, $3 }' /etc/passwd)
  [ -n "$accounts" ] || return 0
  (
    umask 077
    exec 9>>/tmp/wendar-test-users.lock
    flock 9
    while read -r name uid; do
      [ "$(id -u "$name" 2>/dev/null)" = "$uid" ] || continue
      echo "run-test-program.sh: the program left its test account $name; its processes are ended and it is removed."
      for attempt in $(seq 100); do
        pkill -KILL -U "$uid"
        pkill -KILL -u "$uid"
        pgrep -U "$uid" >/dev/null || pgrep -u "$uid" >/dev/null || break
        sleep 0.1
      done
      # userdel fails with 1 or 10 while another program holds the password file.
      for attempt in $(seq 100); do
        userdel --remove --force "$name" >/dev/null 2>&1
        case $? in
        1 | 10) sleep 0.1 ;;
        *) break ;;
        esac
      done
    done <<<"$accounts"
  )
}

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
set -- "$here/in-own-pid-namespace.sh" "${namespaceOptions[@]}" "$@"
# The program's output goes on to ctest through a copy that the time limit
# reads the running case from.
mkfifo -m 0600 "$folder/runner/output-pipe" "$folder/runner/pause"
tee -- "$folder/runner/output" <"$folder/runner/output-pipe" &
copier=$!
# GoogleTest's temporary folder (testing::TempDir()) is TEST_TMPDIR, else /tmp;
# what it captures of a test's output goes to /tmp all the same.
TMPDIR=$folder TEST_TMPDIR=$folder "$@" >"$folder/runner/output-pipe" &
started=$!
# Not the shell's own note of a job that a signal ended (a crashed program, or
# the stop at the time limit): the status says it.
exec 2>/dev/null
exec {pause}<>"$folder/runner/pause"
if [ -z "$timeLimit" ]; then
  wait "$started"
  status=$?
elif waitAtMost "$timeLimit" "$started"; then
  status=$waitedStatus
else
  showWhereItHung "$started" 2>&1 | tee "$folder/time-limit.log"
  stopProcessTree "$started"
  wait "$started"
  status=124
fi
# The copy ends as the last writer goes; one that a process left behind holds
# it open.
waitAtMost 10 "$copier" || kill "$copier"
removeTheProgramsAccounts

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
