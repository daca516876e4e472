#!/bin/sh
# Runs a command in a network namespace of its own, with only loopback, up.
# Usage: own_network.sh COMMAND [ARGUMENT...]
#
# The agent link's ports are fixed (TCP 11315, UDP 11316) on 127.0.0.1, so a
# test that binds them clashes with any other process of the machine that
# holds them: a second test run, a benchmark, a real agent. In a namespace of
# its own the test has a loopback, and so those ports, to itself.
#
# Making a namespace takes root (or a user namespace) and the unshare and ip
# tools. Where one cannot be made, the command runs directly in the
# machine's network: ctest's lock on the ports (RESOURCE_LOCK agent_ports)
# then still keeps the suite's own tests from running at once, though not
# from other processes.
set -eu

if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENT...]" >&2
  exit 2
fi

# A throwaway namespace first: whether one can be made with its loopback up.
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
   unshare -n ip link set lo up >/dev/null 2>&1; then
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' own_network "$@"
fi
exec "$@"
