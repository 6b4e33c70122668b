#!/usr/bin/env bash
# Resident memory of a release server holding an area map of 5 x 5 plots of 400 x 400 x 96
# (map 2048 x 2048 x 96) with all 25 plots loaded from their owners' files, set against the same
# server on a small ordinary map and against the map's block array, in the same run.
#
#   bash bench/area_memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_TESTS=OFF > /dev/null
cmake --build "$build" -j2 --target zav_server zav_mapgen > /dev/null
cmake -S bench -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$root/build/bench" -j2 --target area_io > /dev/null

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# run_server HOME: starts the server there (with --debug, so the plot loads are logged), waits
# until it listens, prints its VmRSS and VmHWM in kB, stops it.
run_server() {
  local home=$1 port
  port=$(free_port)
  printf '/set server.external_address :%s\r\n/set server.announce_server 127.0.0.1:1\r\n%s' "$port" \
    "$(cat "$home/maps.txt")" > "$home/config.txt"
  (cd "$home" && exec ./zav_server --no_stdout --debug < /dev/null > "$home/stdout.txt" 2>&1) &
  local pid=$!
  for _ in $(seq 1 1200); do
    if [ -f "$home/salt.bin" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.2
  done
  sleep 1
  echo "$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status") $(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")"
  kill -TERM "$pid"
  wait "$pid" || true
}

stage_home() {
  local home
  home=$(mktemp -d /tmp/zav_area_memory_XXXXXX)
  cp "$build/zav_server" "$home/"
  cp -r "$root/data/." "$home/"
  mkdir -p "$home/logs" "$home/maps"
  echo "$home"
}

small=$(stage_home)
(cd "$small" && "$build/tools/zav_mapgen" small.map 64 64 32 16 > /dev/null)
printf '/map_load small.map\r\n' > "$small/maps.txt"
read -r small_rss small_hwm <<< "$(run_server "$small")"

area=$(stage_home)
"$root/build/bench/area_io" stage "$area"
printf '/map_load_area town\r\n' > "$area/maps.txt"
read -r area_rss area_hwm <<< "$(run_server "$area")"
loaded=$(grep -c "Loading area for Player" "$area/logs/log.txt" || true)

blocks_kb=$(( 2048 * 2048 * 96 / 1024 ))
echo "small ordinary map: VmRSS ${small_rss} kB (peak ${small_hwm} kB)"
echo "area map, 25 plots loaded (${loaded} logged): VmRSS ${area_rss} kB (peak ${area_hwm} kB)"
echo "block array of the area map: ${blocks_kb} kB"
python3 - "$small_rss" "$area_rss" "$area_hwm" "$blocks_kb" <<'PY'
import sys
small, area, peak, blocks = map(int, sys.argv[1:])
print(f"area map above the small-map server: {area - small} kB = {(area - small) / blocks:.3f} x the block array")
print(f"peak above the small-map server: {peak - small} kB = {(peak - small) / blocks:.3f} x the block array")
PY
rm -rf "$small" "$area"
