#!/usr/bin/env bash
# A player's first day, watched from outside: the launcher installed with `cmake --install`, started
# as a normal user with a fresh home whose preferences name only the demo realm's addresses, on a
# private X display with a session bus. The realm's chunks are served at 256 KiB/s a stream, so the
# install can be seen. Screenshots land in build/artifacts/first_day_*.png.
#
#   scripts/first_day.sh [<build-dir> [<prefix> [<user>]]]   (as root; defaults: build /tmp/qp player)
#
# The build must trust the development key (the default), which signs the demo realm.
source "$(dirname "$0")/lib.sh"
build="$(cd "${1:-$QUOR_ROOT/build}" && pwd)"
prefix="${2:-/tmp/qp}"
user="${3:-player}"
artifacts="$QUOR_ROOT/build/artifacts"
reader="$QUOR_ROOT/tests/integration/accessible_window.py"
[ "$(id -u)" -eq 0 ] || { echo "first_day.sh: run it as root, to start the launcher as $user" >&2; exit 2; }
id "$user" >/dev/null 2>&1 || { echo "first_day.sh: no user $user" >&2; exit 2; }

work="$(mktemp -d /tmp/quor-first-day.XXXXXX)"
chmod 755 "$work"
mkdir -p "$artifacts" "$work/nginx/logs"
pids=()
# The realm, the home and the game go at the end (QUOR_KEEP_FIRST_DAY=1 keeps them to look at).
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${QUOR_KEEP_FIRST_DAY:-}" ] && { echo "   kept: $work"; return; }
  sleep 1; rm -rf "$work"
}
trap cleanup EXIT

echo "== Installing into $prefix"
cmake --install "$build" --prefix "$prefix" | sed 's/^/   /'

echo "== The demo realm, served on loopback"
bash "$QUOR_ROOT/scripts/demo_realm.sh" build "$build" "$work" > "$work/realm.log"
port=$((20000 + RANDOM % 20000))
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 256; }
http {
  access_log $work/nginx/logs/access.log;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp; uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port; root $work/service;
    location /chunks/ { limit_rate 256k; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
pids+=("$(cat "$work/nginx/nginx.pid")")
base="http://127.0.0.1:$port"

echo "== A desktop for $user: an X display and a session bus"
display_number=$((50 + RANDOM % 200))
Xvfb ":$display_number" -screen 0 1280x800x24 -nolisten tcp -ac > "$work/xvfb.log" 2>&1 &
pids+=("$!")
home="$work/home"
mkdir -p "$home/.local/share/Quor"
printf '{"patch_base_url": "%s", "status_url": "%s/api/status"}\n' "$base" "$base" \
  > "$home/.local/share/Quor/launcher_config.json"
chown -R "$user:" "$home"
# setpriv executes the program in its own place, so each pid below is the program's own.
as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups)
"${as_user[@]}" dbus-daemon --session --nofork --nopidfile --address="unix:path=$home/.bus" \
  > "$work/bus.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do [ -S "$home/.bus" ] && [ -S "/tmp/.X11-unix/X$display_number" ] && break; sleep 0.1; done
session=(env -i "HOME=$home" "USER=$user" "LANG=C.UTF-8" "PATH=$prefix/bin:/usr/bin:/bin"
         "DISPLAY=:$display_number" "DBUS_SESSION_BUS_ADDRESS=unix:path=$home/.bus")
read_window() { "${as_user[@]}" "${session[@]}" /usr/bin/python3 "$reader" dump Quor_Launcher 2>/dev/null; }
press() { "${as_user[@]}" "${session[@]}" /usr/bin/python3 "$reader" press Quor_Launcher "$1"; }
# type_into <page id> <text>: the field takes the focus, and the keys are typed into the window
type_into() {
  "${as_user[@]}" "${session[@]}" /usr/bin/python3 "$reader" focus Quor_Launcher "$1" &&
    DISPLAY=":$display_number" xdotool windowfocus --sync "$window" type --delay 30 "$2"
}
# text_of <page id>: what a screen reader reads there
text_of() { read_window | jq -r --arg id "$1" '[.[] | select(.id == $id)][0].text // ""'; }
wait_for() {  # wait_for <seconds> <command...>
  local until=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $until ] || return 1; sleep 0.5; done
}
shot() { sleep 1; DISPLAY=":$display_number" import -window "${2:-$window}" "$artifacts/$1"; echo "   $artifacts/$1"; }

echo "== $user opens \"OSMARIND Launcher\" (Quor_Launcher from $prefix/bin, in the home folder)"
cd "$home"
"${as_user[@]}" "${session[@]}" Quor_Launcher > "$work/launcher.log" 2>&1 &
launcher_pid=$!
pids+=("$launcher_pid")
wait_for 60 bash -c "DISPLAY=:$display_number xdotool search --name '^OSMARIND Launcher\$' > /dev/null" ||
  { cat "$work/launcher.log"; exit 1; }
window="$(DISPLAY=":$display_number" xdotool search --name '^OSMARIND Launcher$' | head -1)"
# The first start asks before it installs: the folder, the download and the free space there.
offered() { [[ "$(text_of installDownload)" == *MiB ]]; }
wait_for 120 offered || { cat "$work/launcher.log"; exit 1; }
echo "   install offer: $(text_of installFolder), download $(text_of installDownload), needs $(text_of installSpace), free $(text_of installFree)"
shot first_day_install_offer.png
press btnInstall > /dev/null
installing() { [[ "$(text_of phaseLabel)" == Installing:*left ]]; }
wait_for 120 installing || echo "   (the install was over before it could be seen)"
echo "   dock: $(text_of phaseLabel)"
shot first_day_installing.png
ready() { [ "$(text_of phaseLabel)" = "Client up to date and ready to play." ]; }
wait_for 300 ready || { cat "$work/launcher.log"; exit 1; }
# What's New waits for the installed game: read and dismissed, as a player does.
whats_new() { [ -n "$(text_of modalTitle)" ] && press btnModalAck > /dev/null; }
wait_for 60 whats_new || true
echo "   client status: $(text_of integrityLabel), PLAY: $(read_window | jq -r '[.[] | select(.id == "btnPlay")][0].name')"
shot first_day_play_ready.png
press SETTINGS
settings_shown() { [ -n "$(text_of sClientDir)" ]; }
wait_for 30 settings_shown
echo "   game folder row: $(text_of sClientDir)"
# A cap for the next runs, typed and applied as a player does: 2.5 MB/s is 2560 KiB/s.
type_into sDownloadLimit 2.5 && press btnSaveSettings > /dev/null
config="$home/.local/share/Quor/launcher_config.json"
limit_saved() { [ "$(jq -r .download_limit_kib "$config")" = 2560 ]; }
wait_for 30 limit_saved || { echo "   the download limit was not saved"; exit 1; }
echo "   download limit saved: $(jq -r .download_limit_kib "$config") KiB/s; toast: $(text_of toastNews)"
shot first_day_settings.png

echo "== What the first day left behind"
stat -c '   %a %U %n' "$home/.local/share/Quor" "$home/.local/share/Quor/launcher_config.json" \
  "$home/.local/share/Quor/file_index.json" "$home/.local/share/Quor/release_serials.json" \
  "$home/Games/OSMARIND" "$home/Games/OSMARIND/engine.exe" "$home/Games/OSMARIND/.quor_installed"
echo "   game folder: $(jq -r .client_dir "$home/.local/share/Quor/launcher_config.json"), installed $(jq -r .installed_version "$home/.local/share/Quor/launcher_config.json")"
kill -TERM "$launcher_pid"
wait "$launcher_pid" && echo "   the launcher closed on SIGTERM with 0"
