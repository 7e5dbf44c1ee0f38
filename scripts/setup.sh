#!/usr/bin/env bash
# Installs every Debian package and npm dependency the project needs. Idempotent: when all is
# present it changes nothing and touches no network.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config
  libboost1.81-dev libssl-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  knxd knxd-tools iproute2 python3 tinyproxy openssl
  clang clang-format libclang-rt-14-dev clang-16 libclang-rt-16-dev
  nodejs chromium xvfb xauth
  help2man lintian appstream desktop-file-utils curl
)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

# The machine's own npm is newer than Debian's; take Debian's only when there is none.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# knxd is a test peer, started by the tests themselves; its system service must not hold 3671.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet knxd 2>/dev/null; then
  systemctl stop knxd.service knxd.socket || true
fi

if [[ -f frontend/package-lock.json ]]; then
  if [[ ! -d frontend/node_modules ]] || [[ frontend/package-lock.json -nt frontend/node_modules/.package-lock.json ]]; then
    echo "setup: installing interface dependencies"
    (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
