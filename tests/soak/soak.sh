#!/bin/sh
# Runs the soak with the application and switchboard-sim of the build tree given (default: the
# release tree) in the end-to-end tests' network namespace. SOAK_MINUTES sets its length.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
export TOVRA_APP="$build/src/app/tovra-remote-access"
export TOVRA_SIM="$build/tools/switchboard_sim/switchboard-sim"
export SOAK_MINUTES="${SOAK_MINUTES:-30}"
exec "$here/../e2e/run.sh" "$here/soak.test.js"
