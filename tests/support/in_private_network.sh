#!/bin/sh
# Runs a test program in a network namespace of its own, with only a
# loopback interface: the service it starts listens on port 8201 there, and
# no copy outside can answer in its place. Where namespaces cannot be made
# (a container without the right), the program runs as it is.
if [ "$(id -u)" = 0 ]; then
  isolate="unshare -n"
else
  isolate="unshare -rn"
fi
if $isolate true 2>/dev/null; then
  exec $isolate sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "in_private_network: no network namespace; running on the host's network" >&2
exec "$@"
