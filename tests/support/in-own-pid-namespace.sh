#!/bin/sh
# Runs a test program in a PID namespace of its own, with its own /proc, so that
# a test which chooses the next process number (through
# /proc/sys/kernel/ns_last_pid) rewinds only its own counter, never the one that
# every other program on the machine draws from. WENDAR_OWN_PID_NAMESPACE names
# the namespace, and the namespace's first process carries it: a test checks
# both before it rewinds anything (tests/support/NextProcessNumber.h). Where no
# namespace can be made (no right to), the program runs as it is and chooses
# no number.
if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child \
    sh -c 'WENDAR_OWN_PID_NAMESPACE=$(readlink /proc/self/ns/pid) && export WENDAR_OWN_PID_NAMESPACE && exec "$@"' \
    sh "$@"
fi
exec env -u WENDAR_OWN_PID_NAMESPACE "$@"
