#!/usr/bin/env bash
# Installs whatever the build and the tests need and is not yet on this Debian machine.
set -euo pipefail
pkgs=(cmake g++ ninja-build pkg-config zlib1g-dev libdeflate-dev liblua5.2-dev googletest libgtest-dev)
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
