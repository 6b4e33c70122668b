#!/usr/bin/env bash
# Soak: 254 bots (zav_bot) on one sanitizer-built server for a long run, by hand only (never in
# CI). 200 bots stay the whole time, walking, chatting and building; the other 54 come and go in
# waves (each wave plays for a minute, leaves, and the next joins). Once a minute the console
# reloads the map the players are on. Reports resident memory after warm-up and at the end,
# disconnects and protocol errors from the bots, and any sanitizer output of the server.
#
#   bash bench/soak.sh [MINUTES]        (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
minutes=${1:-30}
duration=$((minutes * 60))
build=$root/build/soak
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAV_SANITIZE=ON -DZAV_TESTS=OFF > /dev/null
cmake --build "$build" --target zav_server zav_bot zav_mapgen > /dev/null
out=$root/build/soak-results
mkdir -p "$out"
rm -f "$out"/*

home=$(mktemp -d /tmp/zav_soak_XXXXXX)
cp "$build/zav_server" "$home/"
cp -r "$root/data/." "$home/"
mkdir -p "$home/logs" "$home/maps"
(cd "$home" && "$build/tools/zav_mapgen" soak.map 256 256 64 32 > /dev/null)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# Every bot comes from 127.0.0.1: the per-address limits are raised as a load test must.
printf '%s\r\n' "/set server.external_address :$port" "/set server.announce_server 127.0.0.1:1" \
  "/set server.connection_limit 255" "/set server.address_pending_limit 0" \
  "/set server.address_connect_limit 0" "/map_load soak.map" > "$home/config.txt"

console=$home/console.fifo
mkfifo "$console"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:log_path=$out/sanitizer
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=0:log_path=$out/sanitizer
(cd "$home" && exec ./zav_server --no_stdout < "$console" > "$out/server_stdout.txt" 2> "$out/server_stderr.txt") &
server=$!
exec 7> "$console" # keeps the console open; commands are written here
for _ in $(seq 1 600); do
  if [ -f "$home/salt.bin" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.2
done

rss() { awk '/VmRSS/ {print $2}' "/proc/$server/status" 2>/dev/null || echo 0; }
bot=$build/tools/zav_bot
common=(--port "$port" --salt "$home/salt.bin" --quiet --move-rate 4 --chat-interval 10 --edit-interval 2)

"$bot" "${common[@]}" --bots 200 --duration "$duration" --ramp 0.05 --builders 40 --chatters 40 \
  --name-prefix stay --uid-base 1000 --json "$out/stayers.json" > "$out/stayers.txt" 2>&1 &
stayers=$!
(
  wave=0
  end=$((SECONDS + duration - 70))
  while [ $SECONDS -lt $end ]; do
    wave=$((wave + 1))
    "$bot" "${common[@]}" --bots 54 --duration 60 --ramp 0.1 --name-prefix "wave${wave}_" --uid-base $((100000 + wave * 100)) \
      --json "$out/wave$wave.json" > "$out/wave$wave.txt" 2>&1 || true
  done
) &
waves=$!

echo "minute,rss_kb" > "$out/memory.csv"
for minute in $(seq 1 "$minutes"); do
  sleep 60
  echo "/map_load soak.map" >&7
  echo "$minute,$(rss)" >> "$out/memory.csv"
done
wait "$stayers" || true
wait "$waves" || true
echo "/quit" >&7
exec 7>&-
wait "$server" || true

python3 - "$out" <<'PY'
import glob, json, os, sys
out = sys.argv[1]
rows = [l.strip().split(",") for l in open(os.path.join(out, "memory.csv")).read().split("\n")[1:] if l.strip()]
if len(rows) >= 3:
    warm = rows[min(2, len(rows) - 1)]
    print(f"resident memory: after warm-up (minute {warm[0]}) {int(warm[1]) / 1024:.1f} MiB, "
          f"at the end (minute {rows[-1][0]}) {int(rows[-1][1]) / 1024:.1f} MiB")
total = {"joined": 0, "disconnects": 0, "protocol_errors": 0}
for path in sorted(glob.glob(os.path.join(out, "*.json"))):
    figures = json.load(open(path))
    for key in total:
        total[key] += figures.get(key, 0)
print(f"bots joined {total['joined']}, unexpected disconnects {total['disconnects']}, "
      f"protocol errors {total['protocol_errors']}")
reports = glob.glob(os.path.join(out, "sanitizer*"))
print("sanitizer output: " + (", ".join(reports) if reports else "none"))
PY
grep -c "Lag of" "$home/logs/log.txt" | sed 's/^/passes over 2 s: /' || true
cp "$home/logs/log.txt" "$out/server_log.txt" # the slow passes and errors, kept for reading
rm -rf "$home"
