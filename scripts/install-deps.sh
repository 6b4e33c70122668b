#!/usr/bin/env bash
# Installs whatever the build needs and is not yet on this Debian machine; with --test also
# what only the tests need (a headless browser for the status page, systemd-analyze for the
# service unit).
set -euo pipefail
# libpng: map pictures; cpp-httplib: the status page and /metrics; libdeflate: map streams.
pkgs=(cmake g++ ninja-build pkg-config zlib1g-dev libdeflate-dev liblua5.2-dev libpng-dev libcpp-httplib-dev)
if [ "${1:-}" = "--test" ]; then
  pkgs+=(googletest libgtest-dev chromium systemd)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
