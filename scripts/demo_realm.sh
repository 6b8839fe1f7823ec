#!/usr/bin/env bash
# The demo realm, for the demo and the whole-window test alike.
#
#   demo_realm.sh build <build-dir> <out-dir> [<key.pem>]
#     Generates a demo game client whose engine.exe is the native demo game, publishes it as
#     release 1.0.0 with patch notes and an urgent notice into <out-dir>/service, and writes the
#     realm's status and events documents beside it (api/status, api/events).
#   demo_realm.sh events <service-dir> <siege-unix-time>
#     Rewrites the events document so that its next event counts down to the given time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

write_events() {  # write_events <service-dir> <siege-unix-time>
  local service="$1" siege="$2" now status seconds
  now=$(date +%s)
  if [ "$now" -lt "$siege" ]; then
    status=soon
    seconds="\"next_in_sec\": $((siege - now))"
  else
    status=live
    seconds="\"remaining_sec\": $((siege + 3600 - now))"
  fi
  mkdir -p "$service/api"
  cat > "$service/api/events.tmp" <<JSON
{"ok": true, "server_unix": $now,
 "events": [
  {"title": "Golden Hunt", "status": "upcoming", "next_in_sec": $((siege - now + 5400))},
  {"title": "Castle Siege", "status": "$status", $seconds},
  {"title": "Market Day", "status": "upcoming", "next_in_sec": $((siege - now + 86400))}
 ]}
JSON
  mv "$service/api/events.tmp" "$service/api/events"
}

make_file() {  # make_file <client-dir> <relative path> <KiB>
  mkdir -p "$(dirname "$1/$2")"
  head -c "$(($3 * 1024))" /dev/urandom > "$1/$2"
}

build_realm() {  # build_realm <build-dir> <out-dir> [<key.pem>]
  local build="$1" out="$2" key="${3:-$root/keys/dev_release_key.pem}"
  local client="$out/realm-client"
  rm -rf "$client" "$out/service"
  mkdir -p "$client"
  # The game: a small native program that opens a window, standing in for the Windows client.
  cp "$build/quor_demo_game" "$client/engine.exe"
  make_file "$client" engine.dll 1024
  make_file "$client" data/config/config.pk 64
  make_file "$client" data/hypertext/nui/script.pk 256
  for i in $(seq 1 12); do make_file "$client" "data/ui/panel_$i.dds" $((i * 16)); done
  for i in $(seq 1 24); do make_file "$client" "maps/region_$i.map" $((512 + i * 64)); done
  for i in $(seq 1 40); do make_file "$client" "sound/effect_$i.ogg" $((i * 8)); done
  printf '[Display]\nWidth=1024\nHeight=768\n' > "$client/setting.ini"

  cat > "$out/changelog.json" <<'NOTES'
{"latest": "1.0.0",
 "entries": [
  {"version": "1.0.0", "title": "Embers of the Citadel", "date": "2026-12-12",
   "summary": "The Ashen Crown siege opens: three gate phases and a new castle map.",
   "highlights": ["New siege map with three gate phases", "Guild banners show on castle walls",
                  "Hold <Shift> to walk"]},
  {"version": "0.9.8", "title": "Winter Market", "date": "2026-11-28",
   "summary": "Seasonal traders arrive in every capital.",
   "highlights": ["Winter traders in every capital", "Snowfall on the northern maps"]},
  {"version": "0.9.5", "title": "Hunter's Moon", "date": "2026-10-30",
   "summary": "Night hunts return with their own drops.",
   "highlights": ["Moonlit hunting grounds", "Party loot shared by turns"]}
 ]}
NOTES

  "$build/quor_publish" build --key "$key" --client "$client" --out "$out/service" \
    --game-version 1.0.0 --chunk-size 262144 --changelog "$out/changelog.json" \
    --urgent-notice "Realm maintenance on Thursday from 06:00 to 08:00 UTC: the gates close at 05:45."
  mkdir -p "$out/service/api"
  printf '{"ok":true,"server":"OSMARIND","online_players":1284,"events":{"Castle Siege":1}}\n' \
    > "$out/service/api/status"
  # The siege starts 25 minutes from now.
  write_events "$out/service" $(($(date +%s) + 1500))
}

case "${1:-}" in
  build) shift; build_realm "$@" ;;
  events) shift; write_events "$@" ;;
  *) echo "usage: $0 build <build-dir> <out-dir> [<key.pem>] | events <service-dir> <unix-time>" >&2
     exit 2 ;;
esac
