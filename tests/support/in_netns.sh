#!/bin/sh
# Runs a test program in a network namespace of its own, with loopback up, so that tests that
# bind the fixed ports (3671, 8589) neither collide with each other nor with a running
# application. Without the rights to make one, the program runs as it is.
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
# Not root: a user namespace gives the same, where the system allows one.
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
exec "$@"
