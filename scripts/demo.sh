#!/usr/bin/env bash
# The launcher's main job against a local demo realm: publish a generated demo client, serve it
# with nginx on 127.0.0.1, install it into an empty folder, verify it, damage it, repair it.
source "$(dirname "$0")/lib.sh"
quor_install_packages
build="$QUOR_ROOT/build"
quor_build "$build" Quor_Launcher quor_publish

demo="$QUOR_ROOT/.demo"
port="${QUOR_DEMO_PORT:-8787}"
rm -rf "$demo"
mkdir -p "$demo/realm-client" "$demo/nginx/logs" "$demo/data"
export XDG_DATA_HOME="$demo/data"   # keep the demo's stamp cache apart from a real one

echo "== Generating a demo game client"
make_file() {  # make_file <relative path> <KiB>
  mkdir -p "$(dirname "$demo/realm-client/$1")"
  head -c "$(($2 * 1024))" /dev/urandom > "$demo/realm-client/$1"
}
make_file engine.exe 3072
make_file engine.dll 1024
make_file data/config/config.pk 64
make_file data/hypertext/nui/script.pk 256
for i in $(seq 1 12); do make_file "data/ui/panel_$i.dds" $((i * 16)); done
for i in $(seq 1 24); do make_file "maps/region_$i.map" $((512 + i * 64)); done
for i in $(seq 1 40); do make_file "sound/effect_$i.ogg" $((i * 8)); done
printf '[Display]\nWidth=1024\nHeight=768\n' > "$demo/realm-client/setting.ini"

cat > "$demo/changelog.json" <<'NOTES'
{"latest": "1.0.0",
 "entries": [
  {"version": "1.0.0", "title": "Embers of the Citadel", "date": "2026-12-12",
   "summary": "The Ashen Crown siege opens: three gate phases and a new castle map.",
   "highlights": ["New siege map with three gate phases", "Guild banners show on castle walls",
                  "Hold <Shift> to walk"]},
  {"version": "0.9.8", "title": "Winter Market", "date": "2026-11-28",
   "summary": "Seasonal traders arrive in every capital.",
   "highlights": ["Winter traders in every capital", "Snowfall on the northern maps"]}
 ]}
NOTES

echo "== Publishing release 1.0.0 (signed with the development key)"
"$build/quor_publish" build --key "$QUOR_ROOT/keys/dev_release_key.pem" \
  --client "$demo/realm-client" --out "$demo/service" --game-version 1.0.0 --chunk-size 262144 \
  --changelog "$demo/changelog.json"
mkdir -p "$demo/service/api"
printf '{"ok":true,"server":"OSMARIND","online_players":1284,"events":{"Castle Siege":1}}\n' \
  > "$demo/service/api/status"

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
trap 'kill "$(cat "$demo/nginx/nginx.pid")" 2>/dev/null || true' EXIT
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

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "== 6. The launcher window: it checks the damaged client, repairs it and shows the realm"
  printf 'XXXX' | dd of="$client/maps/region_5.map" bs=1 seek=100 conv=notrunc status=none
  rm -f "$client/sound/effect_11.ogg"
  mkdir -p "$XDG_DATA_HOME/Quor"
  cat > "$XDG_DATA_HOME/Quor/launcher_config.json" <<PREFS
{"client_dir": "$client", "patch_base_url": "$base", "status_url": "$base/api/status",
 "auto_patch": true, "close_on_launch": false}
PREFS
  echo "\$ Quor_Launcher      (close the window to end the demo)"
  "$launcher" || true
fi
