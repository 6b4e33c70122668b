#!/usr/bin/env bash
# The cost of the status page and of backups to the main loop: 50 zav_bot bots play for 90 s
# on a release server, once as they are (reference) and once while the status page and its
# map picture are fetched 10 times a second and a backup round runs (server.backup_interval 1:
# the round starts a minute in). Prints the main loop's pass-time p99 (working time of a pass,
# from /metrics, interpolated within its histogram bucket) of both runs and their ratio.
#
#   bash bench/status_load.sh [ROUNDS]   (default 1: one reference and one loaded run)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-1}
build=$root/build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_TESTS=OFF > /dev/null
cmake --build "$build" --target zav_server zav_bot zav_mapgen > /dev/null
out=$root/build/bench-results
mkdir -p "$out"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

p99() {
  python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
buckets = [(float("inf") if le == "+Inf" else float(le), float(v))
           for le, v in re.findall(r'zav_main_loop_pass_seconds_bucket\{le="([^"]+)"\} (\S+)', text)]
count = buckets[-1][1]
want, below, low = 0.99 * count, 0.0, 0.0
for le, cumulative in buckets:
    if cumulative >= want:
        here = cumulative - below
        high = le if le != float("inf") else low * 2
        print(f"{(low + (high - low) * (want - below) / here) * 1000:.4f}")
        break
    below, low = cumulative, le
PY
}

# run NAME LOADED(0/1): prints the p99 in milliseconds
run() {
  local name=$1 loaded=$2 home port sport
  home=$(mktemp -d /tmp/zav_status_bench_XXXXXX)
  cp "$build/zav_server" "$home/"
  cp -r "$root/data/." "$home/"
  mkdir -p "$home/logs"
  (cd "$home" && "$build/tools/zav_mapgen" default.map 256 256 64 32 > /dev/null)
  port=$(free_port)
  sport=$(free_port)
  {
    printf '/set server.external_address :%s\r\n/set server.announce_server 127.0.0.1:1\r\n' "$port"
    printf '/set server.connection_limit 255\r\n/set server.address_pending_limit 0\r\n/set server.address_connect_limit 0\r\n'
    printf '/set server.status_address 127.0.0.1:%s\r\n' "$sport"
    if [ "$loaded" = 1 ]; then printf '/set server.backup_interval 1\r\n'; else printf '/set server.backup_interval 0\r\n'; fi
    printf '/map_load default.map\r\n'
  } > "$home/config.txt"
  (cd "$home" && exec ./zav_server --no_stdout < /dev/null > "$home/stdout.txt" 2>&1) &
  local runner=$!
  for _ in $(seq 1 600); do
    if [ -f "$home/salt.bin" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.2
  done
  local fetcher=""
  if [ "$loaded" = 1 ]; then
    ( end=$((SECONDS + 90))
      while [ $SECONDS -lt $end ]; do
        curl -s -o /dev/null "http://127.0.0.1:$sport/" || true
        curl -s -o /dev/null "http://127.0.0.1:$sport/map/default.map.png" || true
        sleep 0.1
      done ) &
    fetcher=$!
  fi
  "$build/tools/zav_bot" --port "$port" --salt "$home/salt.bin" --quiet --bots 50 --duration 90 --move-rate 8 \
    --builders 10 --edit-interval 0.5 --chatters 5 --chat-interval 2 --ramp 0.05 > "$out/status_$name.txt" 2>&1 || true
  [ -n "$fetcher" ] && wait "$fetcher" || true
  sleep 1.5
  curl -s "http://127.0.0.1:$sport/metrics" > "$out/status_$name.metrics"
  kill -TERM "$runner" 2>/dev/null || true
  wait "$runner" || true
  if [ "$loaded" = 1 ] && ! grep -q "Backup of default.map: backups/" "$home/logs/log.txt"; then
    echo "warning: no backup ran during the loaded run" >&2
  fi
  p99 "$out/status_$name.metrics"
  rm -rf "$home"
}

for r in $(seq 1 "$rounds"); do
  reference=$(run "reference$r" 0)
  loaded=$(run "loaded$r" 1)
  python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'round $r: pass p99 reference {a:.3f} ms, with status page and backup {b:.3f} ms, ratio {b / a:.2f}')" \
    "$reference" "$loaded"
done
