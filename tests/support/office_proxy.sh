#!/bin/sh
# tinyproxy on 127.0.0.1:PORT in the foreground, the office proxy of the tests, logging to its
# standard output. It runs in a mount namespace of its own whose /etc/hosts maps each NAME to
# 127.0.0.1: names only the proxy resolves, so a client that reaches them went through it.
# Writes its configuration into DIR. Needs root and tinyproxy.
#
#   office_proxy.sh [--basic-auth USER PASSWORD] [--connect-port PORT] DIR PORT [NAME...]
#
# --basic-auth: the proxy asks for these credentials; --connect-port: the only port it tunnels
# to (others get 403).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
extra=
while :; do
  case "${1:-}" in
    --basic-auth) extra="$extra
BasicAuth $2 $3"; shift 3 ;;
    --connect-port) extra="$extra
ConnectPort $2"; shift 2 ;;
    *) break ;;
  esac
done
dir=$1 port=$2
shift 2
{
  echo "127.0.0.1 localhost"
  for name in "$@"; do echo "127.0.0.1 $name"; done
} >"$dir/hosts"
cat >"$dir/tinyproxy.conf" <<CONF
Port $port
Listen 127.0.0.1
Timeout 30
LogLevel Info
MaxClients 20
Allow 127.0.0.1
DisableViaHeader Yes$extra
CONF
exec "$here/with_hosts.sh" "$dir/hosts" tinyproxy -d -c "$dir/tinyproxy.conf"
