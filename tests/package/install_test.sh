#!/usr/bin/env bash
# Installs the release package with dpkg, runs the installed program (--version, its window
# module, a refused PIN link, browser mode against switchboard-sim with one bridge call), then
# purges the package, also when a step fails. The package comes from TOVRA_PACKAGE (make test
# builds it).
#   install_test.sh SWITCHBOARD_SIM
# Exit 77 (skipped) without root, dpkg, a network namespace or the package.
set -euo pipefail
sim=$1
app=/usr/bin/tovra-remote-access
skip() {
  echo "package test skipped: $*" >&2
  exit 77
}

if [[ ${TOVRA_PACKAGE_NETNS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || skip "installing needs root"
  command -v dpkg >/dev/null || skip "no dpkg"
  [[ -n ${TOVRA_PACKAGE:-} ]] || skip "TOVRA_PACKAGE is not set (make test builds the package)"
  [[ -f $TOVRA_PACKAGE ]] || { echo "FAIL: no package at $TOVRA_PACKAGE" >&2; exit 1; }
  if dpkg-query -W -f='${Status}' tovra-remote-access 2>/dev/null | grep -q 'ok installed'; then
    skip "tovra-remote-access is installed on this machine already; not touching it"
  fi
  # Its own network namespace: the program's local API port and the simulator collide with
  # nothing that runs beside this test.
  unshare -n true 2>/dev/null || skip "cannot make a network namespace"
  exec unshare -n env TOVRA_PACKAGE_NETNS=1 "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  dpkg_retry -P tovra-remote-access >/dev/null || status=1
  if [[ -e $app ]]; then
    echo "FAIL: $app is still there after the purge" >&2
    status=1
  fi
  if ((status != 0)); then
    for log in "$work"/*.log; do [[ -f $log ]] && { echo "--- $log"; tail -n 40 "$log"; }; done
  fi
  rm -rf "$work"
  exit "$status"
}

# Another dpkg run (an apt-get elsewhere on the machine) holds the lock for a while at most.
dpkg_retry() {
  local tries=0 out
  until out=$(dpkg "$@" 2>&1); do
    if ! grep -q 'lock' <<<"$out" || ((++tries >= 60)); then
      echo "$out" >&2
      return 1
    fi
    sleep 1
  done
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits up to 20 s for a non-empty file and prints its first line.
wait_file() {
  for _ in $(seq 200); do
    if [[ -s $1 ]]; then
      head -n 1 "$1"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

trap cleanup EXIT
dpkg_retry -i "$TOVRA_PACKAGE" || fail "dpkg -i $TOVRA_PACKAGE"

for file in "$app" /usr/share/applications/tovra-remote-access.desktop \
  /usr/share/icons/hicolor/256x256/apps/tovra-remote-access.png \
  /usr/share/icons/hicolor/16x16/apps/tovra-remote-access.png \
  /usr/share/metainfo/invalid.tovra.RemoteAccess.metainfo.xml \
  /usr/share/man/man1/tovra-remote-access.1.gz /usr/share/doc/tovra-remote-access/copyright; do
  [[ -f $file ]] || fail "the package did not install $file"
done
grep -qx 'Exec=tovra-remote-access %u' /usr/share/applications/tovra-remote-access.desktop ||
  fail "the desktop entry does not pass the link"

version=$("$app" --version) || fail "--version exited with $?"
[[ $(sed -n 1p <<<"$version") == "tovra-remote-access 1.2" ]] || fail "--version printed: $version"
[[ $(sed -n 2p <<<"$version") =~ ^Build:\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9:]{8}\ UTC ]] ||
  fail "--version has no build stamp: $version"

# The window libraries belong to the window module alone; the program finds the module in its
# private library folder (here without an X server, so GTK cannot open the display).
if ldd "$app" | grep -Ei 'webkit|gtk|gdk|javascriptcore'; then
  fail "the program links the window libraries itself"
fi
status=0
DISPLAY=:9999 WAYLAND_DISPLAY= HOME=$work "$app" >"$work/window.log" 2>&1 || status=$?
((status == 1)) || fail "a window run without an X server exited with $status, not 1"
grep -q 'cannot open the display for the window' "$work/window.log" ||
  fail "the installed window module did not load: $(cat "$work/window.log")"

status=0
"$app" 'tovra-remote-access://connect?pin=' >"$work/link.out" 2>"$work/link.err" || status=$?
((status == 2)) || fail "a malformed PIN link exited with $status, not 2"
grep -q '^invalid PIN link: ' "$work/link.err" || fail "no message for a malformed link: $(cat "$work/link.err")"

"$sim" --listen 127.0.0.1:0 --pin 123456 --ready-file "$work/sim.url" >"$work/sim.log" 2>&1 &
pids+=($!)
sim_url=$(wait_file "$work/sim.url") || fail "switchboard-sim did not start"

HOME=$work "$app" --browser --no-open --port 0 --url-file "$work/app.url" \
  --token-server "$sim_url/api/remote-access/pinwarden/connection-details" \
  --switchboard "${sim_url/http/ws}" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
app_url=$(wait_file "$work/app.url") || fail "the installed program did not serve its interface"

origin=$(sed -E 's|^(https?://[^/]+).*|\1|' <<<"$app_url")
key=$(sed -nE 's|.*[?&]key=([^&#]+).*|\1|p' <<<"$app_url")
reply=$(curl -sS --max-time 10 -X POST "$origin/bridge/call" -H 'Content-Type: application/json' \
  -H "X-Bridge-Key: $key" -d '{"method":"GetToken","args":["123456"]}') || fail "bridge call failed"
[[ $reply =~ \"result\":\"[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*\" ]] ||
  fail "GetToken through the bridge answered: $reply"

kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
((status == 0)) || fail "the program exited with $status after SIGTERM"
pids=("${pids[@]/$app_pid/}")
echo "package installed, ran and answered: $(sed -n 1p <<<"$version")"
