#!/usr/bin/env bash
# What an update of a pack costs with deltas from the previous release and without, against the
# `zstd --patch-from` floor, all measured in the same run:
#
#   pack:  a 512 MiB pack of assets of 64 KiB to 4 MiB behind an index of their offsets; release 2
#          replaces 20 assets by others of new sizes, inserts 5 and deletes 5, and rewrites the
#          index (QUOR_DELTA_PACK_MIB sets another size)
#   edits: 400 files of 1 MiB, each with 3 runs of 512 bytes rewritten: the publisher's slowest
#          case, every delta made at the highest level
#
# Per way of publishing (default content-defined chunks, with deltas and with --no-deltas): the
# bytes nginx served for the whole update (documents included) and of them the delta and chunk
# bytes; the update's time, peak memory and peak anonymous memory (the peak also counts pages of
# the mapped files); the second build's time, peak memory and the bytes it stored under deltas/. Then the floor: `zstd --patch-from` of the pack at level 3 and 19 with
# --long=31, its size and time; and the ratios downloaded / changed and downloaded / floor.
source "$(dirname "$0")/lib.sh"
bench_prepare

work="$BENCH_DIR/delta"
pack_mib="${QUOR_DELTA_PACK_MIB:-512}"
mkdir -p "$work"

make_pack() {
  [ -f "$work/made-$pack_mib" ] && return 0
  rm -rf "$work"/*/ "$work"/made-*
  python3 - "$work/pack" "$pack_mib" 2026 > "$work/changed.txt" <<'PY'
import os, random, struct, sys
root, total_mib, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
def asset(): return rnd.randbytes(rnd.randint(64 << 10, 4 << 20))
def pack(assets):
    # "QPAK", version, count, then (offset, size) of each asset, then the assets
    at = 16 + 16 * len(assets)
    index = b""
    for a in assets:
        index += struct.pack("<QQ", at, len(a))
        at += len(a)
    return b"QPAK" + struct.pack("<IQ", 1, len(assets)) + index + b"".join(assets)
assets, total = [], 0
while total < total_mib << 20:
    a = asset(); assets.append(a); total += len(a)
new = list(assets); changed = 0
for i in rnd.sample(range(len(new)), 20):
    new[i] = asset(); changed += len(new[i])
for i in sorted(rnd.sample(range(len(new)), 5), reverse=True): del new[i]
for k in range(5):
    a = asset(); new.insert(rnd.randrange(len(new)), a); changed += len(a)
for v, content in (("v1", assets), ("v2", new)):
    os.makedirs(f"{root}/{v}/data", exist_ok=True)
    with open(f"{root}/{v}/data/assets.pak", "wb") as f: f.write(pack(content))
print(changed + 16 * len(new))  # the new assets and the new index
PY
  touch "$work/made-$pack_mib"
}
make_edits() {
  [ -f "$work/made-edits" ] && return 0
  rm -rf "$work/edits"
  python3 - "$work/edits" 2027 > "$work/edits-changed.txt" <<'PY'
import os, random, sys
root, seed = sys.argv[1], int(sys.argv[2])
rnd = random.Random(seed)
changed = 0
for i in range(400):
    old = bytearray(rnd.randbytes(1 << 20)); new = bytearray(old)
    for k in range(3):
        at = rnd.randrange(len(new) - 512); new[at:at + 512] = rnd.randbytes(512); changed += 512
    for v, content in (("v1", old), ("v2", new)):
        os.makedirs(f"{root}/{v}/data/{i % 20}", exist_ok=True)
        with open(f"{root}/{v}/data/{i % 20}/file{i}.bin", "wb") as f: f.write(content)
print(changed)
PY
  touch "$work/made-edits"
}
make_pack
make_edits
changed=$(cat "$work/changed.txt")

# peak <time -v output>: the peak resident memory in KiB.
peak() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }
# elapsed <time -v output>: the wall time in seconds.
elapsed() {
  awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$1"
}
# anon_peak <pid of time>: the highest anonymous resident memory (KiB) of the launcher that time
# runs, sampled every 10 ms until it ends: the peak resident memory also counts the pages of the
# files it maps, which the system writes back and drops as it needs.
anon_peak() {
  local launcher="" peak=0 kib
  while kill -0 "$1" 2>/dev/null; do
    [ -z "$launcher" ] && launcher=$(pgrep -P "$1" | head -n 1 || true)
    if [ -n "$launcher" ]; then
      kib=$(awk '/^RssAnon:/ {print $2}' "/proc/$launcher/status" 2>/dev/null || true)
      [ -n "$kib" ] && [ "$kib" -gt "$peak" ] && peak=$kib
    fi
    sleep 0.01
  done
  echo "$peak"
}
served() { awk -v p="$2" 'index($1, p) == 1 { s += $2 } END { print s + 0 }' "$1"; }

# update <name> <tree> [build options]: release 1 of the tree (<tree>/v1) published and installed,
# release 2 (<tree>/v2) published over it (timed) and the installed client updated (timed); prints
# one line of figures.
update() {
  local name="$1" tree="$2"
  shift 2
  local service="$work/service-$name" client="$work/client-$name" log="$work/access.log"
  rm -rf "$service" "$client" "$XDG_DATA_HOME"
  mkdir -p "$XDG_DATA_HOME"
  "$PUBLISH" build --key "$KEY" --client "$tree/v1" --out "$service" --game-version 1.0.0 \
    "$@" >/dev/null
  nginx_start "$service" "$log"
  "$LAUNCHER" --bench-verify "$BASE_URL" "$client" >/dev/null
  sync
  /usr/bin/time -v "$PUBLISH" build --key "$KEY" --client "$tree/v2" --out "$service" \
    --game-version 1.0.1 "$@" > "$work/build-$name.txt" 2> "$work/build-time-$name.txt"
  local stored
  stored=0
  [ -d "$service/deltas" ] &&
    stored=$(find "$service/deltas" -type f -printf "%s\n" | awk "{ s += \$1 } END { print s + 0 }")
  nginx_start "$service" "$log"
  /usr/bin/time -v "$LAUNCHER" --bench-verify "$BASE_URL" "$client" > /dev/null \
    2> "$work/update-time-$name.txt" &
  anon_peak $! > "$work/update-anon-$name.txt"
  wait $!
  nginx_stop
  diff -rq "$tree/v2/data" "$client/data" >/dev/null ||
    echo "$name: the client is not release 2" >&2
  printf '%-10s %11s %11s %11s  %7ss %8s KiB %8s KiB  %7ss %8s KiB %11s\n' "$name" \
    "$(served "$log" /)" "$(served "$log" /deltas/)" "$(served "$log" /chunks/)" \
    "$(elapsed "$work/update-time-$name.txt")" "$(peak "$work/update-time-$name.txt")" \
    "$(cat "$work/update-anon-$name.txt")" \
    "$(elapsed "$work/build-time-$name.txt")" "$(peak "$work/build-time-$name.txt")" \
    "${stored:-0}" | tee -a "$work/figures.txt"
}

: > "$work/figures.txt"
echo "== the $pack_mib MiB pack: $changed bytes changed (new assets and index)"
header() {
  printf '%-10s %11s %11s %11s  %8s %12s %12s  %8s %12s %11s\n' "" "served" "deltas" "chunks" \
    "update" "update peak" "of it anon" "build" "build peak" "stored"
}
header
update deltas "$work/pack"
update no-deltas "$work/pack" --no-deltas

floor() {
  local level="$1" out="$work/floor-$1.zst"
  /usr/bin/time -f "%e" -o "$work/floor-time-$level.txt" zstd -q -f -T1 "-$level" --long=31 \
    --patch-from="$work/pack/v1/data/assets.pak" "$work/pack/v2/data/assets.pak" -o "$out" \
    2>/dev/null
  echo "$(stat -c %s "$out") $(cat "$work/floor-time-$level.txt")"
}
read -r floor3 floor3_s < <(floor 3)
read -r floor19 floor19_s < <(floor 19)
floor_best=$(( floor3 < floor19 ? floor3 : floor19 ))
echo "zstd --patch-from --long=31: -3 $floor3 bytes in ${floor3_s}s, -19 $floor19 bytes in ${floor19_s}s"
with=$(awk '$1 == "deltas" { print $2 }' "$work/figures.txt")
without=$(awk '$1 == "no-deltas" { print $2 }' "$work/figures.txt")
echo "served / changed: with deltas $(ratio "$with" "$changed"), without $(ratio "$without" "$changed")"
echo "served / floor:   with deltas $(ratio "$with" "$floor_best") (goal <= 1.5), without $(ratio "$without" "$floor_best")"

echo "== edits: 400 files of 1 MiB, $(cat "$work/edits-changed.txt") bytes rewritten"
header
update edits "$work/edits"
update edits-no "$work/edits" --no-deltas
