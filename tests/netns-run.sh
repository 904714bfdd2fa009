#!/bin/sh
# Runs a test that uses port 11111 in a network namespace of its own, with
# only the loopback up, so that such tests run side by side (and beside
# anything else on the machine that uses the port). Where no namespace can
# be made (not root), runs it as it is: CMake then makes those tests take
# turns on the port (RESOURCE_LOCK port11111).
#   netns-run.sh COMMAND [ARG...]
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
fi
exec "$@"
