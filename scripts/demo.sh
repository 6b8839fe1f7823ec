#!/usr/bin/env bash
# The launcher's main job against a local demo realm: publish the demo realm, serve it with nginx
# on 127.0.0.1, install and repair it from the console, then open the launcher window on it.
source "$(dirname "$0")/lib.sh"
quor_install_packages
build="$QUOR_ROOT/build"
quor_build "$build" Quor_Launcher quor_publish quor_page_host_gtk quor_demo_game

demo="$QUOR_ROOT/.demo"
port="${QUOR_DEMO_PORT:-8787}"
rm -rf "$demo"
mkdir -p "$demo/nginx/logs" "$demo/data"
export XDG_DATA_HOME="$demo/data"   # the demo's preferences and stamp cache, apart from a real one

echo "== Publishing the demo realm: release 1.0.0 with patch notes, status and events"
bash "$QUOR_ROOT/scripts/demo_realm.sh" build "$build" "$demo"

cat > "$demo/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/logs/error.log;
events { worker_connections 256; }
http {
  access_log $demo/nginx/logs/access.log;
  client_body_temp_path $demo/nginx/tmp; proxy_temp_path $demo/nginx/tmp;
  fastcgi_temp_path $demo/nginx/tmp; uwsgi_temp_path $demo/nginx/tmp; scgi_temp_path $demo/nginx/tmp;
  types { application/json json; }
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$port; root $demo/service; }
}
CONF
nginx -p "$demo/nginx" -c "$demo/nginx/nginx.conf"
# The next event counts down: its document is rewritten as time passes, as a realm's would be.
siege=$(($(date +%s) + 1500))
( while sleep 5; do bash "$QUOR_ROOT/scripts/demo_realm.sh" events "$demo/service" "$siege"; done ) &
refresher=$!
trap 'kill "$(cat "$demo/nginx/nginx.pid")" "$refresher" 2>/dev/null || true' EXIT
base="http://127.0.0.1:$port"
launcher="$build/Quor_Launcher"
client="$demo/client"

run() { echo "\$ Quor_Launcher $*"; "$launcher" "$@" || true; echo; }

echo "== 1. Fresh install into an empty folder"
run --bench-verify "$base" "$client"
echo "== 2. Nothing changed: the fast path accepts every file without reading it"
run --bench-verify "$base" "$client"
echo "== 3. Damage: a deleted map, a truncated sound, a corrupted engine.exe"
rm "$client/maps/region_3.map"
truncate -s 100 "$client/sound/effect_7.ogg"
printf 'XXXX' | dd of="$client/engine.exe" bs=1 seek=4096 conv=notrunc status=none
run --bench-verify "$base" "$client"
echo "== 4. A same-size corruption of a non-critical file is found by the full check"
printf 'XXXX' | dd of="$client/maps/region_9.map" bs=1 seek=100 conv=notrunc status=none
run --bench-verify "$base" "$client" --full
echo "== 5. The self-test installs a second copy from nothing"
"$launcher" --verify-self-test "$base" "$demo/self-test" || true

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "== 6. No display: the launcher window needs a desktop session (or run: xvfb-run $0)"
  exit 0
fi
echo "== 6. The launcher window: it checks the client, downloads what is damaged, shows the patch"
echo "      notes, What's New and the realm; then press PLAY to start the demo game"
printf 'XXXX' | dd of="$client/maps/region_5.map" bs=1 seek=100 conv=notrunc status=none
rm -f "$client/sound/effect_11.ogg"
mkdir -p "$XDG_DATA_HOME/Quor"
cat > "$XDG_DATA_HOME/Quor/launcher_config.json" <<PREFS
{"client_dir": "$client", "patch_base_url": "$base", "status_url": "$base/api/status",
 "auto_patch": true, "close_on_launch": false}
PREFS
echo "\$ Quor_Launcher      (close the window to end the demo)"
"$launcher" || true
