#!/bin/sh
# Runs COMMAND in a mount namespace of its own whose /etc/hosts is HOSTS: the names there resolve
# for COMMAND and for nothing else on the machine. Needs root.
#
#   with_hosts.sh HOSTS COMMAND [ARG...]
set -eu
exec unshare -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$@"
