#!/usr/bin/env bash
# Every figure of the server's heavy paths and of its main loop's latency, each measured in this
# run beside its reference, printed as one table with the ratios.
#
#   bash bench/figures.sh [row ...]
#
# Rows (default: all): join1 join10 memory startup journal idle latency.
#   join1    one player joining the default 1024 x 1024 x 192 map, login to the last map byte,
#            against one zlib default-level deflate of the same block array (bench/map_compress)
#   join10   ten players joining that map at once: the slowest, against one joiner alone
#            (the joining bots count the stream's bytes and do not inflate them: inflating a
#            201 MB map costs each bot a second of CPU on the server's own cores; the tests
#            check that the streams inflate to exactly the map)
#   memory   resident memory per connected player: 50 players on a small map, against none
#   startup  start-up with the default map on disk until the port accepts, against cat of the
#            map file (cached)
#   journal  who lookup and take-back of one million records in a 10-million-record journal,
#            against cat of the journal (bench/map_journal)
#   idle     CPU of a server without players over IDLE_SECONDS (default 30)
#   latency  edit round trip p99 with 50 players walking at 8 Hz and one building at 10 Hz,
#            against the ping round trip p99 of one idle player
#
# Release builds in build/release and build/bench. Loopback only. The machine may be shared:
# every ratio is against a reference measured in the same run, and the absolute figures vary.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/release
out=$root/build/figures
mkdir -p "$out"
IDLE_SECONDS=${IDLE_SECONDS:-30}
LATENCY_SECONDS=${LATENCY_SECONDS:-60}

launcher=()
if command -v ccache > /dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_TESTS=OFF "${launcher[@]}" > /dev/null
cmake --build "$build" -j2 --target zav_server zav_bot zav_mapgen > /dev/null
cmake -S bench -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" > /dev/null
cmake --build "$root/build/bench" -j2 --target map_compress map_journal > /dev/null

rows=()
row() { rows+=("$(printf '%-58s | %12s | %-34s | %12s | %7s' "$@")"); printf '%s\n' "${rows[-1]}"; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }
json() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))" "$1" "$2"; }

# A server home: the binary, the bundled data, a config on a free port; map MAP_X 0 keeps the
# server's own first-start map (1024 x 1024 x 192, created on its first start).
home_make() {
  local mx=$1 my=$2 mz=$3 sea=$4 home
  home=$(mktemp -d /tmp/zav_figures_XXXXXX)
  cp "$build/zav_server" "$home/"
  cp -r "$root/data/." "$home/"
  mkdir -p "$home/logs"
  if [ "$mx" != 0 ]; then
    (cd "$home" && "$build/tools/zav_mapgen" default.map "$mx" "$my" "$mz" "$sea" > /dev/null)
  fi
  echo "$home"
}

server_pid=
server_port=
# server_start HOME: starts the server and waits until its port accepts connections.
server_start() {
  local home=$1
  server_port=$(free_port)
  printf '/set server.external_address :%s\r\n/set server.announce_server 127.0.0.1:1\r\n/set server.connection_limit 255\r\n/set server.address_pending_limit 0\r\n/set server.address_connect_limit 0\r\n' \
    "$server_port" > "$home/config.txt"
  (cd "$home" && exec ./zav_server --no_stdout < /dev/null > "$home/stdout.txt" 2>&1) &
  server_pid=$!
  for _ in $(seq 1 3000); do
    if [ -f "$home/salt.bin" ] && (exec 3<>"/dev/tcp/127.0.0.1/$server_port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "server did not start in $home" >&2
  return 1
}
server_stop() {
  kill -TERM "$server_pid" 2> /dev/null || true
  wait "$server_pid" 2> /dev/null || true
}
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
bots() { "$build/tools/zav_bot" --port "$server_port" --salt "$1/salt.bin" --quiet "${@:2}"; }

big_home=
big_home() {
  if [ -z "$big_home" ]; then
    big_home=$(home_make 0 0 0 0)
    server_start "$big_home" && server_stop # the first start creates and saves default.map
  fi
}

run_join1() {
  big_home
  server_start "$big_home"
  bots "$big_home" --bots 1 --duration 600 --stop-when-joined --no-inflate --move-rate 0 --chat-interval 0 --edit-interval 0 \
    --json "$out/join1.json" > /dev/null
  server_stop
  join1=$(json "$out/join1.json" 'd["map_received"]["p50_ms"] / 1000')
  "$root/build/bench/map_compress" "$big_home" default.map 3 > "$out/compress.txt"
  local deflate
  deflate=$(sed -n 's/^map_compress\.zlib6_s=//p' "$out/compress.txt")
  row "one player joins the default map: login to last map byte" "$(printf '%.3f s' "$join1")" \
    "one zlib level-6 deflate of it" "$(printf '%.3f s' "$deflate")" "$(printf '%.2f' "$(calc "$join1 / $deflate")")"
}

run_join10() {
  big_home
  if [ -z "${join1:-}" ]; then
    server_start "$big_home"
    bots "$big_home" --bots 1 --duration 600 --stop-when-joined --no-inflate --move-rate 0 --chat-interval 0 --edit-interval 0 \
      --json "$out/join1.json" > /dev/null
    server_stop
    join1=$(json "$out/join1.json" 'd["map_received"]["p50_ms"] / 1000')
  fi
  server_start "$big_home"
  bots "$big_home" --bots 10 --duration 600 --stop-when-joined --no-inflate --move-rate 0 --chat-interval 0 --edit-interval 0 \
    --json "$out/join10.json" > /dev/null
  server_stop
  local slowest
  slowest=$(json "$out/join10.json" 'd["map_received"]["max_ms"] / 1000')
  row "10 players join the default map at once: slowest" "$(printf '%.3f s' "$slowest")" \
    "one joiner alone" "$(printf '%.3f s' "$join1")" "$(printf '%.2f' "$(calc "$slowest / $join1")")"
}

run_memory() {
  local home before after
  home=$(home_make 128 128 64 32)
  server_start "$home"
  sleep 2
  before=$(rss_kib)
  bots "$home" --bots 50 --duration 40 --move-rate 8 --edit-interval 1 --builders 10 --chat-interval 5 \
    --chatters 10 --json "$out/memory.json" > /dev/null &
  local bot_pid=$!
  sleep 30
  after=$(rss_kib)
  wait "$bot_pid" || true
  server_stop
  rm -rf "$home"
  local per
  per=$(calc "($after - $before) / 50 / 1024")
  row "resident memory per connected player (50, small map)" "$(printf '%.3f MiB' "$per")" \
    "server without players" "$(printf '%.1f MiB' "$(calc "$before / 1024")")" "-"
}

run_startup() {
  # bench/startup.sh times the start until the port accepts from a process that polls every
  # millisecond (a shell loop here would add its own tenths of a second), medians of 5 runs.
  bash "$root/bench/startup.sh" 5 > "$out/startup.txt"
  local startup reference
  startup=$(sed -n 's/^startup\.server_s=//p' "$out/startup.txt")
  reference=$(sed -n 's/^startup\.cat_s=//p' "$out/startup.txt")
  row "start-up with the default map on disk until listening" "$(printf '%.3f s' "$startup")" \
    "cat of the map file (cached)" "$(printf '%.3f s' "$reference")" "$(printf '%.1f' "$(calc "$startup / $reference")")"
}

run_journal() {
  "$root/build/bench/map_journal" > "$out/journal.txt"
  local lookup take_back cat_time
  read -r _ _ lookup cat_time < <(grep '^figure who_lookup' "$out/journal.txt")
  row "who lookup, 10 M-record journal (160 MB)" "$(printf '%.3f s' "$lookup")" \
    "cat of the journal" "$(printf '%.3f s' "$cat_time")" "$(printf '%.2f' "$(calc "$lookup / $cat_time")")"
  read -r _ _ take_back cat_time < <(grep '^figure take_back' "$out/journal.txt")
  row "take-back of 1 M records in that journal" "$(printf '%.3f s' "$take_back")" \
    "cat of the journal" "$(printf '%.3f s' "$cat_time")" "$(printf '%.2f' "$(calc "$take_back / $cat_time")")"
}

run_idle() {
  local home ticks_before ticks_after hz
  home=$(home_make 128 128 64 32)
  server_start "$home"
  sleep 3
  hz=$(getconf CLK_TCK)
  ticks_before=$(cpu_ticks)
  sleep "$IDLE_SECONDS"
  ticks_after=$(cpu_ticks)
  server_stop
  rm -rf "$home"
  local percent
  percent=$(calc "100.0 * ($ticks_after - $ticks_before) / $hz / $IDLE_SECONDS")
  row "idle server without players: CPU over ${IDLE_SECONDS} s" "$(printf '%.3f %%' "$percent")" "-" "-" "-"
}

run_latency() {
  local home
  home=$(home_make 256 256 64 32)
  server_start "$home"
  # The reference: one idle player's pings.
  bots "$home" --bots 1 --duration 20 --move-rate 0 --chat-interval 0 --edit-interval 0 --ping-interval 0.05 \
    --name-prefix ref --uid-base 500000 --json "$out/ping.json" > /dev/null
  # The load: 50 walkers at 8 Hz, one of them also building 10 blocks a second.
  bots "$home" --bots 51 --duration "$LATENCY_SECONDS" --move-rate 8 --builders 1 --edit-interval 0.1 \
    --chat-interval 0 --ramp 0.02 --json "$out/latency.json" > /dev/null
  server_stop
  rm -rf "$home"
  local ping edit edit50
  ping=$(json "$out/ping.json" 'd["ping_round_trip"]["p99_ms"]')
  edit=$(json "$out/latency.json" 'd["edit_round_trip"]["p99_ms"]')
  edit50=$(json "$out/latency.json" 'd["edit_round_trip"]["p50_ms"]')
  row "edit round trip p99, 50 walkers at 8 Hz + builder at 10 Hz" "$(printf '%.2f ms' "$edit")" \
    "ping round trip p99, one idle player" "$(printf '%.2f ms' "$ping")" "$(printf '%.2f' "$(calc "$edit / $ping")")"
  echo "  (edit round trip p50 ${edit50} ms)"
}

if [ $# -eq 0 ]; then set -- join1 join10 memory startup journal idle latency; fi
printf '%-58s | %12s | %-34s | %12s | %7s\n' "figure" "measured" "reference" "reference" "ratio"
for r in "$@"; do
  case $r in
    join1|join10|memory|startup|journal|idle|latency) "run_$r" ;;
    *) echo "unknown row $r" >&2; exit 2 ;;
  esac
done
if [ -n "$big_home" ]; then rm -rf "$big_home"; fi

echo
echo "== all figures (machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-58s | %12s | %-34s | %12s | %7s\n' "figure" "measured" "reference" "reference" "ratio"
printf '%s\n' "${rows[@]}"
