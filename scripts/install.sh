#!/usr/bin/env bash
# Stages the server for running as a service: scripts/install.sh PREFIX
#
# Builds a release server (unless ZAV_SERVER_BINARY names one already built), then copies into
# PREFIX the server, the map renderer, the bundled sample data (only what PREFIX does not have
# yet, so the operator's palette, help file and scripts survive an upgrade), the operator guide
# and PREFIX/zav-server.service, the systemd unit with its paths filled in. It changes nothing
# outside PREFIX; the steps that need root are printed at the end.
set -euo pipefail
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: scripts/install.sh PREFIX   (for example /opt/zav-server)" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
case "$prefix" in
  *[[:space:]]*|*[\'\"\\\$\`]*)
    echo "install.sh: PREFIX must not contain blanks, quotes, backslashes or dollar signs: $prefix" >&2
    exit 2 ;;
esac

server=${ZAV_SERVER_BINARY:-}
renderer=${ZAV_MAPRENDER_BINARY:-}
if [ -z "$server" ]; then
  bash "$source_dir/scripts/install-deps.sh"
  cmake -S "$source_dir" -B "$source_dir/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_TESTS=OFF
  cmake --build "$source_dir/build/release" --target zav_server zav_maprender
  server="$source_dir/build/release/zav_server"
  renderer="$source_dir/build/release/tools/zav_maprender"
fi

# The binaries are replaced whole (a running server keeps its old copy until it restarts).
install -m 0755 "$server" "$prefix/.zav_server.new"
mv -f "$prefix/.zav_server.new" "$prefix/zav_server"
if [ -n "$renderer" ] && [ -x "$renderer" ]; then
  install -m 0755 "$renderer" "$prefix/.zav_maprender.new"
  mv -f "$prefix/.zav_maprender.new" "$prefix/zav_maprender"
fi
for item in "$source_dir"/data/*; do
  name=$(basename "$item")
  [ -e "$prefix/$name" ] || cp -r "$item" "$prefix/$name"
done
mkdir -p "$prefix/docs"
cp -f "$source_dir/docs/operating.md" "$prefix/docs/operating.md"
sed "s|@PREFIX@|$prefix|g" "$source_dir/packaging/zav-server.service" > "$prefix/zav-server.service"

cat <<MSG
Staged the server in $prefix.
To run it as a service (as root):
  useradd --system --home-dir $prefix --shell /usr/sbin/nologin zav
  chown -R zav:zav $prefix
  cp $prefix/zav-server.service /etc/systemd/system/
  systemctl daemon-reload && systemctl enable --now zav-server
Logs: journalctl -u zav-server (and $prefix/logs/log.txt)
MSG
