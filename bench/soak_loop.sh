#!/usr/bin/env bash
# The main loop under a long, mixed load: SOAK_SECONDS (default 600) on the default
# 1024 x 1024 x 192 map with 50 bots building, chatting, joining and leaving, while the map is
# saved every minute, the server list answers each announcement only after 2.5 s, and one
# take-back of a million records runs half-way through. At the end the server's own pass
# statistics ("Main loop: ... p99.9 ... max", logged at exit) are printed against the goals
# (p99.9 <= 5 ms, max <= 50 ms), with every slow pass it logged and what it was spent on.
#
#   bash bench/soak_loop.sh
#
# A release build in build/release; loopback only; the home stays in /tmp for inspection.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/release
SOAK_SECONDS=${SOAK_SECONDS:-600}
launcher=()
if command -v ccache > /dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_TESTS=OFF "${launcher[@]}" > /dev/null
cmake --build "$build" -j2 --target zav_server zav_bot zav_mapgen > /dev/null

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

home=$(mktemp -d /tmp/zav_soak_XXXXXX)
cp "$build/zav_server" "$home/"
cp -r "$root/data/." "$home/"
mkdir -p "$home/logs" "$home/maps"
(cd "$home" && "$build/tools/zav_mapgen" default.map 1024 1024 192 64 > /dev/null)
# A generated map does not journal; its map_journal record is switched on so that the edits are
# journaled and the take-back below has the journal to work on.
python3 - "$home/maps/default.map" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    head = f.read(4096)
    at = head.find(b"map_journal\0")
    if at < 0 or head[at + 12] not in (0, 1):
        sys.exit("no map_journal record in the generated map")
    f.seek(at + 12)
    f.write(b"\1")
PY
echo "soak0" > "$home/owner.txt"

# A journal of 10 million records; user 777 owns every tenth, the last one on the cell bot 0
# inspects for the take-back.
python3 - "$home/maps/default.map.journal" <<'PY'
import random, struct, sys
random.seed(771)
cell = (500, 500, 70)
with open(sys.argv[1], "wb") as out:
    pack = struct.Struct("<iIhhhBB").pack
    total = 10_000_000
    chunk = []
    for i in range(total):
        uid = 777 if i % 10 == 0 else random.randint(1000, 1999)
        if i == total - 10:
            x, y, z = cell
        else:
            x, y, z = random.randrange(1024), random.randrange(1024), 65 + random.randrange(100)
        chunk.append(pack(uid, 1600000000 + i, x, y, z, 1 + random.randrange(20), 255))
        if len(chunk) == 65536:
            out.write(b"".join(chunk))
            chunk = []
    out.write(b"".join(chunk))
PY

# The server list: takes each record and answers "accepted" 2.5 s later.
list_port=$(free_port)
python3 - "$list_port" <<'PY' &
import socket, sys, threading, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(16)
def serve(connection):
    with connection:
        data = b""
        while len(data) < 415:
            part = connection.recv(415 - len(data))
            if not part:
                return
            data += part
        time.sleep(2.5)
        connection.sendall(b"\0")
while True:
    connection, _ = server.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
PY
list_pid=$!

port=$(free_port)
printf '/set server.external_address :%s\r\n/set server.announce_server 127.0.0.1:%s\r\n/set server.connection_limit 255\r\n/set server.address_pending_limit 0\r\n/set server.address_connect_limit 0\r\n' \
  "$port" "$list_port" > "$home/config.txt"
(cd "$home" && exec ./zav_server --no_stdout < /dev/null > "$home/stdout.txt" 2>&1) &
server_pid=$!
for _ in $(seq 1 3000); do
  if [ -f "$home/salt.bin" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

# The bots count the map stream's bytes instead of inflating them: fifty 201 MB inflates would
# take the cores the server runs on, and the pass times would measure the bots.
bot() { "$build/tools/zav_bot" --port "$port" --salt "$home/salt.bin" --quiet --no-inflate "$@"; }
# 40 players for the whole run: walking, 10 building, 10 chatting; bot 0 takes back user 777's
# changes half-way through.
bot --bots 40 --duration "$SOAK_SECONDS" --name-prefix soak --move-rate 8 --builders 10 --edit-interval 0.5 \
  --chatters 10 --chat-interval 3 --ramp 0.2 --takeback 500,500,70 --takeback-at $((SOAK_SECONDS / 2)) \
  --json "$home/soak.json" > "$home/soak.txt" 2>&1 &
base_pid=$!
# 10 more that come and go: 30 s in the game, then the next group.
churn_end=$(($(date +%s) + SOAK_SECONDS - 40))
round=0
while [ "$(date +%s)" -lt "$churn_end" ]; do
  bot --bots 10 --duration 30 --name-prefix "churn$round" --uid-base $((200000 + round * 100)) --move-rate 8 \
    --builders 2 --edit-interval 1 --chatters 2 --chat-interval 5 > /dev/null 2>&1 || true
  round=$((round + 1))
done
wait "$base_pid" || true
kill -TERM "$server_pid" 2> /dev/null || true
wait "$server_pid" 2> /dev/null || true
kill "$list_pid" 2> /dev/null || true

echo "== soak: $SOAK_SECONDS s, home $home, churn rounds $round"
grep -E "blocks reverted|take-back" "$home/logs/log.txt" "$home/soak.txt" || true
python3 - "$home/maps/default.map.journal" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
left = sum(1 for a, b, c, d in zip(data[0::16], data[1::16], data[2::16], data[3::16]) if (a, b, c, d) == (9, 3, 0, 0))
print(f"journal: {len(data) // 16} records, {left} of user 777 left (the take-back drops all 1,000,000)")
PY
grep "Slow main loop pass" "$home/logs/log.txt" || echo "no pass over 100 ms"
line=$(grep "Main loop:" "$home/logs/log.txt" | tail -1)
echo "$line"
python3 - "$line" <<'PY'
import re, sys
m = re.search(r"p99\.9 ([0-9.]+) ms, max ([0-9.]+) ms", sys.argv[1])
if not m:
    sys.exit("no pass statistics in the log")
p999, peak = float(m.group(1)), float(m.group(2))
print(f"pass time p99.9 {p999:.3f} ms (goal <= 5 ms: {'met' if p999 <= 5 else 'missed'}), "
      f"max {peak:.1f} ms (goal <= 50 ms: {'met' if peak <= 50 else 'missed'})")
PY
