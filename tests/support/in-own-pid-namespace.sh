#!/bin/sh
# Runs a test program in a PID namespace of its own, with its own /proc. The
# namespace ends with its first process, the one that runs the program (or the
# bus around it), however the program ends: a crash, or a kill at its time
# limit, which ends this script's unshare and with it that process. The kernel
# then ends every process still in the namespace, whoever started it and
# wherever it went: a server a fixture started, and what a throwaway user's
# login left running on its own (an agent that detached, its backends), which
# would otherwise be left to the machine's init.
#
# --choosing-process-numbers: the program may also choose the next process
# number (through /proc/sys/kernel/ns_last_pid), which then rewinds only its
# own counter, never the one that every other program on the machine draws
# from. WENDAR_OWN_PID_NAMESPACE names the namespace, and the namespace's first
# process carries it: a test checks both before it rewinds anything
# (tests/support/NextProcessNumber.h).
#
# Where no namespace can be made (no right to), the program runs as it is and
# chooses no number; run-test-program.sh ends what its throwaway users left.
choosing=no
if [ "${1:-}" = --choosing-process-numbers ]; then
  choosing=yes
  shift
fi
if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  if [ $choosing = yes ]; then
    exec unshare --pid --fork --mount-proc --kill-child \
      sh -c 'WENDAR_OWN_PID_NAMESPACE=$(readlink /proc/self/ns/pid) && export WENDAR_OWN_PID_NAMESPACE && exec "$@"' \
      sh "$@"
  fi
  exec unshare --pid --fork --mount-proc --kill-child env -u WENDAR_OWN_PID_NAMESPACE "$@"
fi
exec env -u WENDAR_OWN_PID_NAMESPACE "$@"
