#!/usr/bin/env bash
# What the signed lists cost an update of many small files, with the lists the launcher keeps of
# the release it installed (the manifest and the index come as deltas against them) and without
# (they come whole, as a launcher that keeps none fetches them):
#
#   20,000 files of 1-64 KiB; release 2: 400 changed, 200 added, 200 removed, 500 moved
#
# Per run: bytes nginx served for the whole update, for the lists (whole or as deltas) and for
# the chunks, the update's wall time, and what the tree stores for the lists of release 2 (the
# whole lists compressed, and the deltas against the older releases kept).
source "$(dirname "$0")/lib.sh"
bench_prepare

work="$BENCH_DIR/document-delta"
mkdir -p "$work"

# The two releases, generated once (deterministic bytes).
if [ ! -f "$work/made-1" ]; then
  rm -rf "$work"/v1 "$work"/v2
  python3 - "$work" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(33)
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
files = {f"data/d{i // 200:03}/f{i:05}.bin": rnd.randbytes(rnd.randint(1024, 65536))
         for i in range(20000)}
names = sorted(files)
for rel, data in files.items():
    write(f"{root}/v1/{rel}", data)
picked = rnd.sample(names, 400 + 200 + 500)
changed, removed, moved = picked[:400], picked[400:600], picked[600:]
new = dict(files)
for rel in changed:
    new[rel] = rnd.randbytes(rnd.randint(1024, 65536))
for rel in removed:
    del new[rel]
for rel in moved:
    new["moved/" + rel] = new.pop(rel)
for i in range(200):
    new[f"added/a{i:04}.bin"] = rnd.randbytes(rnd.randint(1024, 65536))
for rel, data in new.items():
    write(f"{root}/v2/{rel}", data)
PY
  touch "$work/made-1"
fi

# update <name> <forget>: release 1 published and installed, release 2 published over it, then
# the update; with <forget> = yes the launcher's held lists are removed first.
update() {
  local name="$1" forget="$2" service="$work/service" client="$work/client" log="$work/access.log"
  rm -rf "$service" "$client" "$XDG_DATA_HOME"
  mkdir -p "$XDG_DATA_HOME"
  "$PUBLISH" build --key "$KEY" --client "$work/v1" --out "$service" --game-version 1.0.0 \
    >/dev/null
  nginx_start "$service" "$log"
  "$LAUNCHER" --bench-verify "$BASE_URL" "$client" >/dev/null
  # --previous: the files that did not change keep the version label of the release they last
  # changed in, as a realm publishes.
  "$PUBLISH" build --key "$KEY" --client "$work/v2" --out "$service" --game-version 1.0.1 \
    --previous "$service" >"$work/publish.out"
  [ "$forget" = yes ] && rm -rf "$XDG_DATA_HOME/Quor/documents"
  nginx_start "$service" "$log"
  local start end
  start=$(date +%s.%N)
  "$LAUNCHER" --bench-verify "$BASE_URL" "$client" >/dev/null
  end=$(date +%s.%N)
  nginx_stop
  diff -r "$work/v2" "$client" -x '.quor_*' -x 'setting.ini' >/dev/null ||
    echo "$name: the client is not release 2" >&2
  local total lists chunks
  total=$(awk '{ s += $2 } END { print s + 0 }' "$log")
  lists=$(awk '$1 ~ /^\/docs\/(deltas\/|manifest-|verify_index-)/ { s += $2 } END { print s + 0 }' "$log")
  chunks=$(awk '$1 ~ /^\/chunks\// { s += $2 } END { print s + 0 }' "$log")
  printf '%-26s total %10s bytes  lists %9s bytes (%s of the total)  chunks %10s bytes  %ss\n' \
    "$name" "$total" "$lists" "$(ratio "$lists" "$total")" "$chunks" \
    "$(echo "$end - $start" | bc -l | cut -c1-6)"
}

echo "== an update of 20,000 small files: 400 changed, 200 added, 200 removed, 500 moved"
update "lists whole (none held)" yes
update "lists as deltas (held)" no
echo "== what the tree stores for release 2's lists"
release="$work/service/release.json"
whole=0
for member in manifest_zst_url verify_zst_url; do
  whole=$((whole + $(stat -c %s "$work/service/$(jq -r ".$member" "$release")")))
done
deltas=$(jq '[(.manifest_deltas // [])[], (.verify_deltas // [])[]] | map(.size) | add // 0' \
  "$release")
echo "whole lists compressed: $whole bytes; deltas from the $(jq '(.manifest_deltas // []) | length' \
  "$release") older release(s) kept: $deltas bytes"
grep "Lists as deltas" "$work/publish.out"
