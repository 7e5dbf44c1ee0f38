#!/bin/sh
# Runs every measurement in a network namespace of its own (loopback, plus a veth pair for the
# home's network, as the end-to-end tests do) and writes bench/results/latest.md.
#   bench/run.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: bench/run.sh BUILD_DIR}" && pwd)
if [ "${TOVRA_BENCH_NETNS:-}" != 1 ]; then
  for tool in knxd knxtool ip node; do
    command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing" >&2; exit 1; }
  done
  # Root makes the namespace directly; anyone else through a user namespace of their own.
  if [ "$(id -u)" = 0 ]; then unshare_flags=-n; else unshare_flags=-rn; fi
  exec unshare $unshare_flags env TOVRA_BENCH_NETNS=1 "$0" "$build"
fi
. "$here/../tests/e2e/home_network.sh"
export TOVRA_APP="$build/src/app/tovra-remote-access"
export TOVRA_SIM="$build/tools/switchboard_sim/switchboard-sim"
export TOVRA_TUNNEL_RTT="$build/bench/tunnel_rtt"
export TOVRA_HOP_FORWARDER="$build/bench/hop_forwarder"
export TOVRA_MICRO_BENCH="$build/bench/micro_bench"
# The interface runs in Chromium through the frontend's own playwright-core.
export TOVRA_FRONTEND="$here/../frontend"
# world.js checks this to know it runs inside a namespace.
export TOVRA_E2E_NETNS=1
exec node "$here/run.mjs" "$here/results/latest.md"
