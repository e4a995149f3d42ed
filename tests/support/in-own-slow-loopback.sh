#!/bin/sh
# Runs a test program in a network namespace of its own whose loopback carries
# at most 1 Mbit/s (a token bucket; the loopback's MTU set to 1500, else the
# bucket drops every loopback packet), so that a test meets a slow link between
# the application and its server without touching the machine's own loopback.
# WENDAR_SLOW_LOOPBACK_NAMESPACE names the namespace (as /proc/self/ns/net
# reads there): a test checks that it runs in it, and that its loopback is
# limited, before it shapes the loopback further (tests/support/SlowLoopback).
# Where none can be made (no right to), the program runs as it is and the test
# skips.
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c '
    ip link set lo up && ip link set lo mtu 1500 &&
      tc qdisc add dev lo root tbf rate 1mbit burst 32kbit latency 400ms ||
      echo "in-own-slow-loopback: the loopback could not be limited" >&2
    WENDAR_SLOW_LOOPBACK_NAMESPACE=$(readlink /proc/self/ns/net) && export WENDAR_SLOW_LOOPBACK_NAMESPACE
    exec "$@"' in-own-slow-loopback "$@"
fi
exec env -u WENDAR_SLOW_LOOPBACK_NAMESPACE "$@"
