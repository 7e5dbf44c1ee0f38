#!/bin/bash
# The whole product on one machine: knxd as the KNX IP interface of a pretend customer home,
# switchboard-sim as the cloud side (token server, relay, home agent), and the application
# pointed at it. Stops what it started when the application ends.
#
# The home lives in a network namespace of its own, joined to this machine by a veth pair,
# because knxd's server needs a multicast-capable interface and nothing of the demo may reach
# the office network. That takes root; without it the whole demo runs in a user namespace.
set -euo pipefail

build=${BUILD_DIR:-build/release}
app="$build/src/app/tovra-remote-access"
sim="$build/tools/switchboard_sim/switchboard-sim"
pin=${DEMO_PIN:-$(shuf -i 100000-999999 -n 1)}
netns=tovra-demo-home
host_ip=10.98.0.1
home_ip=10.98.0.2
home_port=3671

for tool in knxd ip; do
  command -v "$tool" >/dev/null || { echo "make run: $tool is missing (make setup installs it)" >&2; exit 1; }
done
[ -x "$app" ] && [ -x "$sim" ] || { echo "make run: build first (make build)" >&2; exit 1; }

if [ "$(id -u)" != 0 ]; then
  if [ "${TOVRA_DEMO_USERNS:-}" != 1 ] && unshare -rn true 2>/dev/null; then
    echo "Not root: running the demo in a user and network namespace of its own."
    exec unshare -rn env TOVRA_DEMO_USERNS=1 "$0" "$@"
  fi
  if [ "${TOVRA_DEMO_USERNS:-}" != 1 ]; then
    echo "make run: the demo needs root or user namespaces to give the home its own network" >&2
    exit 1
  fi
fi

work=$(mktemp -d /tmp/tovra-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${TOVRA_DEMO_USERNS:-}" != 1 ]; then ip netns del "$netns" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_home=()
if [ "${TOVRA_DEMO_USERNS:-}" = 1 ]; then
  # One namespace for everything: loopback, and a veth pair for the home.
  ip link set lo up
  ip link add tovra-host type veth peer name tovra-home
else
  ip netns del "$netns" 2>/dev/null || true
  ip netns add "$netns"
  ip link add tovra-host type veth peer name tovra-home netns "$netns"
  in_home=(ip netns exec "$netns")
  "${in_home[@]}" ip link set lo up
fi
ip addr add "$host_ip/24" dev tovra-host
ip link set tovra-host up
"${in_home[@]}" ip addr add "$home_ip/24" dev tovra-home
"${in_home[@]}" ip link set tovra-home up
"${in_home[@]}" ip route add 224.0.0.0/4 dev tovra-home

cat >"$work/home.ini" <<INI
[main]
addr = 1.1.250
client-addrs = 1.1.251:8
connections = server,A.dummy
name = Demo Home Interface
[A.dummy]
driver = dummy
[server]
server = ets_router
discover = true
tunnel = tunnel
port = $home_port
interface = tovra-home
[tunnel]
INI
"${in_home[@]}" knxd "$work/home.ini" >"$work/knxd.log" 2>&1 &
pids+=($!)

"$sim" --listen 127.0.0.1:0 --pin "$pin" --knx "$home_ip:$home_port" \
  --ready-file "$work/sim.url" >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/sim.url" ] && break; sleep 0.1; done
[ -s "$work/sim.url" ] || { cat "$work/sim.log" >&2; echo "make run: switchboard-sim did not start" >&2; exit 1; }
sim_url=$(cat "$work/sim.url")

cat <<TEXT

  A pretend customer home is up: its KNX IP interface "Demo Home Interface" (knxd) sits
  behind the cloud stand-in at $sim_url.

      Type this PIN in the application:   $pin

  The connection card then lists the home's interface as "QX Demo Home Interface", and any
  KNXnet/IP tool on this machine finds it at 127.0.0.1 with a normal search.
  Logs of the home and the cloud side: $work/knxd.log, $work/sim.log

TEXT

# In the background and waited for, so that a TERM or INT to this script ends the demo at once
# (bash runs a trap only between commands, not while one runs in the foreground).
"$app" --token-server "$sim_url/api/remote-access/pinwarden/connection-details" \
  --switchboard "${sim_url/http/ws}" "$@" &
pids+=($!)
wait "${pids[-1]}"
