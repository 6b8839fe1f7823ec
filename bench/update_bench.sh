#!/usr/bin/env bash
# What an update costs when bytes move inside files: the chunk bytes nginx serves to bring an
# installed client from release 1 to release 2, with fixed chunks and with content-defined chunks
# of several sizes, against the bytes that really changed (measured in the same run).
#
#   inserted:  20 files of 2 MB, 1 KiB inserted at the start of each
#   pack:      a 256 MiB pack of assets of 64 KiB to 4 MiB; 10 assets replaced by others of other
#              sizes and 3 inserted in its middle
#   renamed:   one 8 MiB file renamed, one moved to another folder
#
# Prints, per update and chunking: chunk bytes downloaded, chunk requests, downloaded / changed.
source "$(dirname "$0")/lib.sh"
bench_prepare

work="$BENCH_DIR/update"
mkdir -p "$work"

# make_updates: the two releases of each update, generated once (deterministic bytes).
make_updates() {
  [ -f "$work/made" ] && return 0
  rm -rf "$work"/*/
  python3 - "$work" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(2026)
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
changed = {}
# inserted
old = {f"data/file{i:02}.bin": rnd.randbytes(2_000_000) for i in range(20)}
for rel, data in old.items():
    write(f"{root}/inserted/v1/{rel}", data)
    write(f"{root}/inserted/v2/{rel}", rnd.randbytes(1024) + data)
changed["inserted"] = 20 * 1024
# pack
assets = []
total = 0
while total < 256 << 20:
    a = rnd.randbytes(rnd.randint(64 << 10, 4 << 20))
    assets.append(a)
    total += len(a)
write(f"{root}/pack/v1/data/assets.pak", b"".join(assets))
new_assets = list(assets)
replaced = rnd.sample(range(len(assets)), 10)
new_bytes = 0
for i in replaced:
    new_assets[i] = rnd.randbytes(rnd.randint(64 << 10, 4 << 20))
    new_bytes += len(new_assets[i])
middle = len(new_assets) // 2
for k in range(3):
    a = rnd.randbytes(rnd.randint(64 << 10, 4 << 20))
    new_assets.insert(middle + k * 7, a)
    new_bytes += len(a)
write(f"{root}/pack/v2/data/assets.pak", b"".join(new_assets))
changed["pack"] = new_bytes
# renamed
a, b = rnd.randbytes(8 << 20), rnd.randbytes(8 << 20)
write(f"{root}/renamed/v1/maps/old_name.map", a)
write(f"{root}/renamed/v1/sound/theme.ogg", b)
write(f"{root}/renamed/v2/maps/new_name.map", a)
write(f"{root}/renamed/v2/music/theme.ogg", b)
changed["renamed"] = 0
with open(f"{root}/changed.txt", "w") as f:
    for k, v in changed.items():
        f.write(f"{k} {v}\n")
PY
  touch "$work/made"
}
make_updates

# One update with one chunking: publish release 1, install it, publish release 2 over it, update
# and count what nginx served from chunks/.
run_update() {
  local update="$1" name="$2"
  shift 2
  local service="$work/$update/service-$name" client="$work/$update/client" log="$work/access.log"
  rm -rf "$service" "$client" "$XDG_DATA_HOME"
  mkdir -p "$XDG_DATA_HOME"
  "$PUBLISH" build --key "$KEY" --client "$work/$update/v1" --out "$service" --game-version 1.0.0 \
    --level 1 "$@" >/dev/null
  nginx_start "$service" "$log"
  "$LAUNCHER" --bench-verify "$BASE_URL" "$client" >/dev/null
  "$PUBLISH" build --key "$KEY" --client "$work/$update/v2" --out "$service" --game-version 1.0.1 \
    --level 1 "$@" >/dev/null
  nginx_start "$service" "$log"
  "$LAUNCHER" --bench-verify "$BASE_URL" "$client" >/dev/null
  nginx_stop
  diff -r "$work/$update/v2" "$client" -x '.quor_*' -x 'setting.ini' >/dev/null ||
    echo "$update/$name: the client is not release 2" >&2
  local bytes requests changed
  bytes=$(awk '$1 ~ /^\/chunks\// { s += $2 } END { print s + 0 }' "$log")
  requests=$(awk '$1 ~ /^\/chunks\// { n++ } END { print n + 0 }' "$log")
  changed=$(awk -v u="$update" '$1 == u { print $2 }' "$work/changed.txt")
  local per_change="-"
  [ "$changed" -gt 0 ] && per_change=$(ratio "$bytes" "$changed")
  printf '%-9s %-22s %12s bytes %6s requests  downloaded/changed %s\n' "$update" "$name" "$bytes" \
    "$requests" "$per_change"
}

for update in inserted pack renamed; do
  run_update "$update" "fixed-1MiB" --chunk-size 1048576
  run_update "$update" "cdc-16K/64K/256K" --chunking cdc --chunk-min 16384 --chunk-avg 65536 \
    --chunk-max 262144
  run_update "$update" "cdc-64K/256K/1M" --chunking cdc --chunk-min 65536 --chunk-avg 262144 \
    --chunk-max 1048576
  run_update "$update" "cdc-256K/1M/4M" --chunking cdc --chunk-min 262144 --chunk-avg 1048576 \
    --chunk-max 4194304
done
