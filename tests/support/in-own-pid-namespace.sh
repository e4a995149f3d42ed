#!/bin/sh
# Runs a test program as the first process of a PID namespace of its own, with
# its own /proc, so that a test which chooses the next process number (through
# /proc/sys/kernel/ns_last_pid) rewinds only its own counter, never the one that
# every other program on the machine draws from. WENDAR_OWN_PID_NAMESPACE tells
# the test it may. Where no namespace can be made (no right to), the program
# runs as it is and chooses no number.
if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child env WENDAR_OWN_PID_NAMESPACE=1 "$@"
fi
exec env -u WENDAR_OWN_PID_NAMESPACE "$@"
