#!/usr/bin/env bash
# What the record of installed files (.quor_installed) costs an update at its limits. A small
# realm (one file of 300 KB, content-defined chunks) goes from release 1 to release 2, which adds
# a file; before the update the client folder's record is replaced by one of the player's own
# naming N files that no release lists, in a thousand folders none of which exists:
#
#   none    no record at all (the baseline)
#   real    120,000 files (about 14 MiB, a real client's record)
#   limit   as many as fit in 256 MiB, the largest record the launcher reads
#   over    4,500,000 files (about 500 MiB): refused unread
#
# Per case: the record's size, the update's wall time and peak resident memory, both / the
# baseline's. No goal: it shows that the record costs at most what its files cost, held once.
source "$(dirname "$0")/lib.sh"
bench_prepare

work="$BENCH_DIR/record"
rm -rf "$work"
mkdir -p "$work/v1" "$work/v2"
head -c 300000 /dev/urandom >"$work/v1/a.pak"
cp "$work/v1/a.pak" "$work/v2/a.pak"
head -c 4000 /dev/urandom >"$work/v2/b.pak"
chunks=(--chunking cdc --chunk-min 2048 --chunk-avg 8192 --chunk-max 32768)
"$PUBLISH" build --key "$KEY" --client "$work/v1" --out "$work/service" --game-version 1.0.0 \
  "${chunks[@]}" >/dev/null
nginx_start "$work/service"
"$LAUNCHER" --bench-verify "$BASE_URL" "$work/installed" >/dev/null
"$PUBLISH" build --key "$KEY" --client "$work/v2" --out "$work/service" --game-version 1.0.1 \
  "${chunks[@]}" >/dev/null

# write_record <file> <files>: a record of the player's own naming <files> files; 0 removes it.
write_record() {
  rm -f "$1"
  [ "$2" -eq 0 ] && return 0
  python3 - "$1" "$2" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
digest = "ab" * 32
with open(path, "w") as f:
    f.write("quor-installed 1 player\n")
    for i in range(n):
        f.write('["mods/pack%04d/asset_name_%07d.dat",%d,"%s"]\n' % (i // 4500, i, 1000000 + i, digest))
PY
  chmod 600 "$1"
}

# update <files>: prints "<record bytes> <seconds> <peak KiB>" of one update from release 1.
update() {
  rm -rf "$work/client"
  cp -a "$work/installed" "$work/client"
  write_record "$work/client/.quor_installed" "$1"
  local bytes=0
  [ -f "$work/client/.quor_installed" ] && bytes=$(stat -c %s "$work/client/.quor_installed")
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -v "$LAUNCHER" --bench-verify "$BASE_URL" "$work/client" >/dev/null 2>"$work/time.txt"
  end=$(date +%s.%N)
  echo "$bytes $(echo "$end - $start" | bc -l) $(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")"
}

# 116 bytes a line: as many lines as fit in 256 MiB after the first.
limit=$(((268435456 - 24) / 116))
read -r _ base_s base_kib <<<"$(update 0)"
printf '%-6s %10s %12s %8s %8s %10s %8s\n' case files "record MiB" seconds "/ none" "peak KiB" "/ none"
for row in "none 0" "real 120000" "limit $limit" "over 4500000"; do
  read -r name files <<<"$row"
  read -r bytes seconds kib <<<"$(update "$files")"
  printf '%-6s %10s %12.1f %8.2f %8.2f %10s %8.2f\n' "$name" "$files" \
    "$(echo "$bytes / 1048576" | bc -l)" "$seconds" "$(ratio "$seconds" "$base_s")" "$kib" \
    "$(ratio "$kib" "$base_kib")"
done
