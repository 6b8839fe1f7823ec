#!/usr/bin/env bash
# What an update costs when bytes move inside files, against the bytes that really changed and
# against casync, all measured in the same run:
#
#   inserted:  20 files of 2 MB, 1 KiB inserted at the start of each
#   pack:      a 256 MiB pack of assets of 64 KiB to 4 MiB; 10 assets replaced by others of other
#              sizes and 3 inserted in its middle
#   renamed:   one 8 MiB file renamed, one moved to another folder
#
# 1. Per update and chunking (fixed 1 MiB, content-defined of three sizes): chunk bytes and
#    requests nginx served to bring an installed release 1 to release 2; downloaded / changed.
# 2. The inserted update and the pack update on four packs (the one above and three made alike
#    from other seeds) with the default content-defined chunks beside casync (average chunks of
#    the same size, zstd, release 1 already extracted where release 2 goes, so casync seeds from
#    it as we do): bytes served and wall time of each, and the bytes of the four packs together.
# 3. A first install of the 448 MiB benchmark tree published with fixed 1 MiB chunks and with the
#    default content-defined chunks: median time of seven each, cdc / fixed, and peak memory /
#    today's budget (64 MiB + 16 x the largest chunk).
# 4. The chunker's speed on one core over the 256 MiB pack, against `sha256sum` of it.
source "$(dirname "$0")/lib.sh"
bench_prepare

work="$BENCH_DIR/update"
mkdir -p "$work"

# make_updates: the two releases of each update, generated once (deterministic bytes).
make_updates() {
  [ -f "$work/made-2" ] && return 0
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
# pack, and three more packs made the same way from other seeds (pack-2 .. pack-4): where a
# change falls decides a few chunks either way, so one pack says little beside another tool
def make_pack(name, rnd):
    assets = []
    total = 0
    while total < 256 << 20:
        a = rnd.randbytes(rnd.randint(64 << 10, 4 << 20))
        assets.append(a)
        total += len(a)
    write(f"{root}/{name}/v1/data/assets.pak", b"".join(assets))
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
    write(f"{root}/{name}/v2/data/assets.pak", b"".join(new_assets))
    changed[name] = new_bytes
make_pack("pack", rnd)
for seed in (2, 3, 4):
    make_pack(f"pack-{seed}", random.Random(seed))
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
  touch "$work/made-2"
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

echo "== 1. chunk bytes an update downloads"
for update in inserted pack renamed; do
  run_update "$update" "fixed-1MiB" --chunking fixed --chunk-size 1048576
  run_update "$update" "cdc-16K/64K/256K" --chunking cdc --chunk-min 16384 --chunk-avg 65536 \
    --chunk-max 262144
  run_update "$update" "cdc-64K/256K/1M" --chunking cdc --chunk-min 65536 --chunk-avg 262144 \
    --chunk-max 1048576
  run_update "$update" "cdc-256K/1M/4M" --chunking cdc --chunk-min 262144 --chunk-avg 1048576 \
    --chunk-max 4194304
done

# seconds <command...>: the wall time of one run.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l | cut -c1-6
}

# casync_update <update>: release 1 extracted, then release 2 extracted over it from the same
# nginx; prints the bytes served for the second extraction and its time.
casync_update() {
  local update="$1" store="$work/$1/casync" out="$work/$1/casync-client" log="$work/access.log"
  rm -rf "$store" "$out"
  mkdir -p "$store"
  for v in v1 v2; do
    casync make --compression=zstd --digest=sha256 --chunk-size=262144 \
      --store="$store/default.castr" "$store/$v.caidx" "$work/$update/$v" >/dev/null
  done
  nginx_start "$work/$update" "$log"
  casync extract --store="$BASE_URL/casync/default.castr" "$BASE_URL/casync/v1.caidx" "$out" \
    >/dev/null 2>&1
  nginx_start "$work/$update" "$log"
  local t
  t=$(seconds casync extract --store="$BASE_URL/casync/default.castr" \
      "$BASE_URL/casync/v2.caidx" "$out")
  nginx_stop
  diff -r "$work/$update/v2" "$out" >/dev/null || echo "$update/casync: not release 2" >&2
  local bytes
  bytes=$(awk '$1 ~ /^\/casync\/default.castr\// { s += $2 } END { print s + 0 }' "$log")
  echo "$bytes $t"
}

# our_update <update>: the same update with the launcher and content-defined chunks of the
# publisher's default sizes.
our_update() {
  local update="$1" service="$work/$1/service-default" client="$work/$1/client"
  local log="$work/access.log"
  rm -rf "$service" "$client" "$XDG_DATA_HOME"
  mkdir -p "$XDG_DATA_HOME"
  "$PUBLISH" build --key "$KEY" --client "$work/$update/v1" --out "$service" --game-version 1.0.0 \
    --chunking cdc --level 1 >/dev/null
  nginx_start "$service" "$log"
  "$LAUNCHER" --bench-verify "$BASE_URL" "$client" >/dev/null
  "$PUBLISH" build --key "$KEY" --client "$work/$update/v2" --out "$service" --game-version 1.0.1 \
    --chunking cdc --level 1 >/dev/null
  nginx_start "$service" "$log"
  local t
  t=$(seconds "$LAUNCHER" --bench-verify "$BASE_URL" "$client")
  nginx_stop
  diff -r "$work/$update/v2" "$client" -x '.quor_*' >/dev/null || echo "$update/ours: not release 2" >&2
  local bytes
  bytes=$(awk '$1 ~ /^\/chunks\// { s += $2 } END { print s + 0 }' "$log")
  echo "$bytes $t"
}

echo "== 2. the same updates beside casync (its chunks 256 KiB on average, as ours by default)"
o_total=0 c_total=0
for update in inserted pack pack-2 pack-3 pack-4; do
  read -r c_bytes c_time < <(casync_update "$update")
  read -r o_bytes o_time < <(our_update "$update")
  case "$update" in pack*) o_total=$((o_total + o_bytes)) c_total=$((c_total + c_bytes)) ;; esac
  printf '%-9s ours %12s bytes %7ss   casync %12s bytes %7ss   bytes ours/casync %s  time ours/casync %s\n' \
    "$update" "$o_bytes" "$o_time" "$c_bytes" "$c_time" "$(ratio "$o_bytes" "$c_bytes")" \
    "$(ratio "$o_time" "$c_time")"
done
echo "the four packs: ours $o_total bytes, casync $c_total bytes; ours/casync $(ratio "$o_total" "$c_total") (goal <= 1)"

echo "== 3. a first install, fixed and content-defined chunks"
realm=$(bench_realm resume $((448 * 1048576)) 606 $((48 * 1048576)))
# Published afresh each run: the cuts are the publisher's of this build.
cdc_service="$realm/service-cdc-default"
rm -rf "$cdc_service"
"$PUBLISH" build --key "$KEY" --client "$realm/source" --out "$cdc_service" \
  --game-version 1.0.0 --chunking cdc --level 1 >/dev/null
client="$BENCH_DIR/update-install-client"
empty_client() {
  rm -rf "$client" "$XDG_DATA_HOME/Quor/file_index.json" "$XDG_DATA_HOME/Quor/release_serials.json"
  sync
}
install_once() {
  /usr/bin/time -v "$LAUNCHER" --bench-verify "$BASE_URL/$1" "$client" 2>"$BENCH_DIR/time-$1.txt"
}
nginx_start "$realm"
# Taken in turns, so that a machine that slows down meanwhile slows both, seven times each; the
# median of each (the disk's own pace varies by a tenth from one install to the next here).
: > "$BENCH_DIR/install-times.txt"
for _ in 1 2 3 4 5 6 7; do
  for service in service service-cdc-default; do
    empty_client
    echo "$service $(seconds install_once "$service")" >> "$BENCH_DIR/install-times.txt"
  done
done
median_of() {
  awk -v s="$1" '$1 == s { print $2 }' "$BENCH_DIR/install-times.txt" | sort -n | awk '
    { v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
t_fixed=$(median_of service)
t_cdc=$(median_of service-cdc-default)
nginx_stop
for service in service service-cdc-default; do
  manifest="$realm/$service/$(jq -r .manifest_url "$realm/$service/release.json")"
  chunks=$(jq '[.files[].chunks[]] | length' "$manifest")
  max_chunk=$(jq '[.files[].chunks[].raw_size] | max' "$manifest")
  rss_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$BENCH_DIR/time-$service.txt")
  budget_kib=$(( (64 * 1048576 + 16 * max_chunk) / 1024 ))
  printf '%-20s %6s chunk objects, peak RSS %7s KiB / budget %7s KiB = %s (goal <= 1)\n' \
    "$service" "$chunks" "$rss_kib" "$budget_kib" "$(ratio "$rss_kib" "$budget_kib")"
done
echo "install (median of 7): fixed 1 MiB ${t_fixed}s, cdc default ${t_cdc}s; cdc / fixed = $(ratio "$t_cdc" "$t_fixed") (goal <= 1.1)"

echo "== 4. cutting speed on one core"
pack="$work/pack/v1/data/assets.pak"
sha256sum "$pack" >/dev/null
t_sha=$(best_of 3 sha256sum "$pack")
sha_mibs=$(echo "$(stat -c %s "$pack") / 1048576 / $t_sha" | bc -l | cut -c1-6)
"$BUILD/quor_bench_chunker" "$pack" 65536 262144 1048576 | tee "$BENCH_DIR/chunker.txt"
cut_mibs=$(awk '{ print $2 }' "$BENCH_DIR/chunker.txt")
hashed_mibs=$(awk '{ print $5 }' "$BENCH_DIR/chunker.txt")
echo "sha256sum $sha_mibs MiB/s; cut / sha256sum = $(ratio "$cut_mibs" "$sha_mibs"), cut+sha256 / sha256sum = $(ratio "$hashed_mibs" "$sha_mibs")"
