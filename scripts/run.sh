#!/usr/bin/env bash
# Builds a release server, stages the bundled sample data beside it and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_TESTS=OFF
cmake --build build/release --target zav_server
home=build/release/home
mkdir -p "$home"
cp -f build/release/zav_server "$home/zav_server"
# Sample data is copied only where the operator has none yet, so a restart keeps their edits.
for item in data/*; do
  name=$(basename "$item")
  [ -e "$home/$name" ] || cp -r "$item" "$home/$name"
done
exec "$home/zav_server" "$@"
