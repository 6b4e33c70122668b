#!/usr/bin/env bash
# Start-up with the default 1024 x 1024 x 192 map on disk: a release server from its start until
# its port accepts connections, against `cat` of the same map file (cached), in one run.
#
#   bash bench/startup.sh [runs]        (default 5 runs; medians are compared)
#
# The last lines are machine-readable figures, one "name=value" each.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-5}
build=$root/build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_TESTS=OFF > /dev/null
cmake --build "$build" -j2 --target zav_server > /dev/null
home=$(mktemp -d /tmp/zav_startup_XXXXXX)
trap 'rm -rf "$home"' EXIT
cp "$build/zav_server" "$home/"
cp -r "$root/data/." "$home/"
mkdir -p "$home/logs"

python3 - "$home" "$runs" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time
home, runs = sys.argv[1], int(sys.argv[2])
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
with open(os.path.join(home, "config.txt"), "w") as f:
    f.write(f"/set server.external_address :{port}\r\n/set server.announce_server 127.0.0.1:1\r\n")

def start_until_listening():
    began = time.perf_counter()
    server = subprocess.Popen(["./zav_server", "--no_stdout"], cwd=home, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        if server.poll() is not None:
            sys.exit("the server ended before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.001)
    elapsed = time.perf_counter() - began
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=600)
    return elapsed

# The first start creates default.map (1024 x 1024 x 192) and writes the configuration that loads it.
start_until_listening()
mapfile = os.path.join(home, "maps", "default.map")
size = os.path.getsize(mapfile)
startups, cats = [], []
for _ in range(runs):
    began = time.perf_counter()
    subprocess.run(["cat", mapfile], stdout=subprocess.DEVNULL, check=True)
    cats.append(time.perf_counter() - began)
    startups.append(start_until_listening())
startup, cat = statistics.median(startups), statistics.median(cats)
print(f"map file {size / 2**20:.0f} MiB; start-up until listening: median {startup:.3f} s "
      f"(min {min(startups):.3f}); cat of the cached file: median {cat:.3f} s; ratio {startup / cat:.2f}")
print(f"startup.server_s={startup:.4f}")
print(f"startup.cat_s={cat:.4f}")
print(f"startup.ratio={startup / cat:.3f}")
PY
