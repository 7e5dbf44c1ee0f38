#!/bin/sh
# Runs the end-to-end tests in a network namespace of their own: loopback, plus a veth pair for
# the home's network (knxd's server needs a multicast-capable interface; ours finds it there).
# Exit 77 (skipped) where the namespace cannot be made.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${TOVRA_E2E_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
    echo "end-to-end tests skipped: they need root to make a network namespace" >&2
    exit 77
  fi
  case "$*" in
    *ui_*)
      frontend=${TOVRA_FRONTEND:-$here/../../frontend}
      if [ ! -x /usr/bin/chromium ] || [ ! -d "$frontend/node_modules/playwright-core" ]; then
        echo "end-to-end tests skipped: Chromium or playwright-core is missing" >&2
        exit 77
      fi
      ;;
  esac
  for tool in knxd knxtool ip node; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "end-to-end tests skipped: $tool is missing" >&2
      exit 77
    fi
  done
  exec unshare -n env TOVRA_E2E_NETNS=1 "$0" "$@"
fi
. "$here/home_network.sh"
cd "$here"
if [ "$#" -eq 0 ]; then set -- ./*.test.js; fi
exec node --test --test-concurrency=1 "$@"
