#!/usr/bin/env bash
# Server CPU with NPCs: a release server on a generated 128 x 128 x 64 map (scale 0.1, the
# default of new maps, where an NPC's body is 5 x 5 x 17 cells) with 50 zav_bot bots walking on
# the ground near the spawn point, once with no NPCs and once with 127 hunters chasing them (the
# bots answer the death notice and play on). The server's CPU time over a window after every bot
# has joined is printed as a share of one core, for each round and as the ratio of the two; the
# rounds alternate so both see the same machine load.
#
#   bash bench/npc_load.sh [rounds] [window seconds]      (default 2 rounds, 30 s)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-2}
window=${2:-30}
build=$root/build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_TESTS=OFF > /dev/null
cmake --build "$build" -j2 --target zav_server zav_bot zav_mapgen > /dev/null
out=$root/build/bench-results
mkdir -p "$out"
ticks=$(getconf CLK_TCK)
bots=50
settle=15 # seconds for every bot to join before the window opens

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Server CPU time (user + system) in clock ticks.
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# scenario NAME NPC_COUNT: prints "NAME share" (the server's CPU seconds per second of the window)
scenario() {
  local name=$1 npcs=$2
  local home
  home=$(mktemp -d /tmp/zav_bench_npc_XXXXXX)
  cp "$build/zav_server" "$home/"
  cp -r "$root/data/." "$home/"
  mkdir -p "$home/logs"
  (cd "$home" && "$build/tools/zav_mapgen" default.map 128 128 64 32 > /dev/null)
  local port
  port=$(free_port)
  {
    printf '/set server.external_address :%s\r\n/set server.announce_server 127.0.0.1:1\r\n' "$port"
    printf '/set server.connection_limit 255\r\n/set server.address_pending_limit 0\r\n/set server.address_connect_limit 0\r\n'
    printf '/set server.config_sync 0\r\n/map_load default.map\r\n'
    if [ "$npcs" -gt 0 ]; then
      printf '/npc_create_type hunter\r\n/set npc_type.hunter.thing_type 0\r\n/set npc_type.hunter.hitpoints 100\r\n'
      printf '/set npc_type.hunter.speed 2\r\n/set npc_type.hunter.strength 5\r\n/set npc_type.hunter.attack_range 3\r\n'
      printf '/set npc_type.hunter.attack_chance 25\r\n/set npc_type.hunter.sight 32\r\n'
      # A grid around the middle of the map, 8 cells apart: they converge on the bots.
      for i in $(seq 0 $((npcs - 1))); do
        printf '/npc_spawn_type default.map hunter %d %d 32\r\n' $((8 + (i % 12) * 10)) $((8 + (i / 12) * 10))
      done
    fi
  } > "$home/config.txt"
  (cd "$home" && exec ./zav_server --no_stdout < /dev/null > "$home/stdout.txt" 2>&1) &
  local server=$!
  for _ in $(seq 1 600); do
    if [ -f "$home/salt.bin" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.2
  done
  "$build/tools/zav_bot" --port "$port" --salt "$home/salt.bin" --bots "$bots" \
    --duration $((settle + window + 5)) --move-rate 8 --chat-interval 0 --edit-interval 0 --ramp 0.05 --ground \
    --report-interval 1000 > "$out/npc_$name.txt" 2>&1 &
  local bot=$!
  sleep "$settle"
  local before after
  before=$(cpu_ticks "$server")
  sleep "$window"
  after=$(cpu_ticks "$server")
  wait "$bot" || true
  kill -TERM "$server" 2> /dev/null || true
  wait "$server" || true
  awk -v n="$name" -v a="$after" -v b="$before" -v t="$ticks" -v w="$window" \
    'BEGIN { printf "%s %.4f\n", n, (a - b) / t / w }'
  grep -E "joined|death" "$out/npc_$name.txt" | sed "s/^/  $name: /" >&2 || true
  rm -rf "$home"
}

results=$out/npc_load.txt
: > "$results"
for round in $(seq 1 "$rounds"); do
  scenario none 0 | tee -a "$results"
  scenario hunters 127 | tee -a "$results"
done
python3 - "$results" "$window" <<'PY'
import statistics, sys
shares = {}
for line in open(sys.argv[1]):
    name, share = line.split()
    shares.setdefault(name, []).append(float(share))
none, hunters = statistics.mean(shares["none"]), statistics.mean(shares["hunters"])
print(f"server CPU, share of one core over {sys.argv[2]} s with 50 bots: "
      f"no NPCs {none:.3f}, 127 hunters {hunters:.3f}, ratio {hunters / none:.2f}")
PY
