#!/usr/bin/env bash
# Fixed load scenarios: a release server on the bundled data, driven by zav_bot on loopback.
# Prints the bot figures of each scenario with the server's CPU time and peak resident memory.
#
#   bash bench/bot_scenarios.sh [join50] [walk200] [bigmap10] [bigmap1]
#                                                     (default: the first three)
# bigmap1 is one bot on the default 1024 x 1024 x 192 map: its login-to-last-map-byte time is
# set against deflating the same block array once at the default level (bench/map_compress).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_TESTS=OFF > /dev/null
cmake --build "$build" -j2 --target zav_server zav_bot zav_mapgen > /dev/null
out=$root/build/bench-results
mkdir -p "$out"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# scenario NAME MAP_X MAP_Y MAP_Z SEALEVEL BOT_ARGS...
# MAP_X 0 keeps the server's own first-start map (1024 x 1024 x 192).
scenario() {
  local name=$1 mx=$2 my=$3 mz=$4 sea=$5
  shift 5
  local home
  home=$(mktemp -d /tmp/zav_bench_XXXXXX)
  cp "$build/zav_server" "$home/"
  cp -r "$root/data/." "$home/"
  mkdir -p "$home/logs"
  if [ "$mx" != 0 ]; then
    (cd "$home" && "$build/tools/zav_mapgen" default.map "$mx" "$my" "$mz" "$sea" > /dev/null)
  fi
  local port
  port=$(free_port)
  # Every bot connects from 127.0.0.1: the per-address connection limits are raised.
  printf '/set server.external_address :%s\r\n/set server.announce_server 127.0.0.1:1\r\n/set server.connection_limit 255\r\n/set server.address_pending_limit 0\r\n/set server.address_connect_limit 0\r\n' \
    "$port" > "$home/config.txt"
  (cd "$home" && exec /usr/bin/time -v -o "$home/time.txt" ./zav_server --no_stdout < /dev/null > "$home/stdout.txt" 2>&1) &
  local runner=$!
  for _ in $(seq 1 600); do
    if [ -f "$home/salt.bin" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.2
  done
  local status=0
  "$build/tools/zav_bot" --port "$port" --salt "$home/salt.bin" --quiet --json "$out/$name.json" "$@" \
    > "$out/$name.txt" 2>&1 || status=$?
  pkill -TERM -P "$runner" || true
  wait "$runner" || true
  echo "== $name (zav_bot exit $status)"
  cat "$out/$name.txt"
  grep -E "User time|System time|Maximum resident" "$home/time.txt" | sed 's/^\s*/server: /'
  if [ "$name" = bigmap1 ]; then compress_reference "$home" "$out/$name.json"; fi
  rm -rf "$home"
}

# Deflates the server's map once per run (3 runs) and prints the delivery time as a ratio to it.
compress_reference() {
  local home=$1 json=$2
  cmake -S bench -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$root/build/bench" -j2 --target map_compress > /dev/null
  "$root/build/bench/map_compress" "$home" default.map 3 | tee "$out/compress.txt"
  python3 - "$json" "$out/compress.txt" <<'PY'
import json, re, sys
delivery = json.load(open(sys.argv[1]))["map_received"]["p50_ms"] / 1000
compress = float(re.search(r"map_compress\.zlib6_s=([0-9.]+)", open(sys.argv[2]).read()).group(1))
print(f"login -> last map byte {delivery:.3f} s, zlib default level {compress:.3f} s, ratio {delivery / compress:.2f}")
print(f"bigmap1.map_received_s={delivery:.4f}")
print(f"bigmap1.zlib6_s={compress:.4f}")
print(f"bigmap1.ratio={delivery / compress:.3f}")
PY
}

# After bigmap1 and bigmap10 in the same run: the slowest of ten joiners against one joiner.
joiners_ratio() {
  python3 - "$out/bigmap1.json" "$out/bigmap10.json" <<'PY'
import json, sys
one = json.load(open(sys.argv[1]))["map_received"]["p50_ms"] / 1000
ten = json.load(open(sys.argv[2]))["map_received"]["max_ms"] / 1000
print(f"ten joiners: slowest {ten:.3f} s against one joiner {one:.3f} s, ratio {ten / one:.2f}")
print(f"bigmap10.slowest_s={ten:.4f}")
print(f"bigmap10.ratio_to_one={ten / one:.3f}")
PY
}

run() {
  case $1 in
    join50) scenario join50 128 128 64 32 --bots 50 --duration 60 --stop-when-joined --move-rate 0 --chat-interval 0 --edit-interval 0 ;;
    walk200) scenario walk200 256 256 64 32 --bots 200 --duration 60 --move-rate 8 --builders 5 --edit-interval 0.5 \
      --chatters 5 --chat-interval 2 --ramp 0.02 ;;
    bigmap1) scenario bigmap1 0 0 0 0 --bots 1 --duration 300 --stop-when-joined --move-rate 0 --chat-interval 0 --edit-interval 0 ;;
    bigmap10) scenario bigmap10 0 0 0 0 --bots 10 --duration 300 --stop-when-joined --move-rate 0 --chat-interval 0 --edit-interval 0 ;;
    *) echo "unknown scenario $1" >&2; exit 2 ;;
  esac
}

if [ $# -eq 0 ]; then set -- join50 walk200 bigmap10; fi
for s in "$@"; do run "$s"; done
case " $* " in *" bigmap1 "*" bigmap10 "*|*" bigmap10 "*" bigmap1 "*) joiners_ratio ;; esac
