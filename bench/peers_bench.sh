#!/usr/bin/env bash
# What realistic updates cost with our chunks, beside the peers of the field, in one run on the
# same trees and the same nginx. The trees come from bench/gen_updates.cpp (deterministic from
# QUOR_PEERS_SEED):
#
#   pack-replaced    a 512 MiB pack: 20 assets replaced by others of new sizes, 5 inserted,
#                    5 deleted, its index rewritten
#   pack-reexported  the same pack, 300 assets re-exported in place (same sizes, new bytes)
#   small-files      20,000 files of 1 to 64 KiB: 400 changed, 200 added, 200 removed, 500 moved
#   pack-aligned     the pack rewritten with every asset aligned to 4 KiB, nothing else changed
#   log-grown        a 200 MiB log grown by 5%
#
# For each, the bytes nginx served for the whole update (documents and indexes included, from
# its access log) and the wall time of the update, for:
#   ours      quor_publish (default level) of release 1, a launcher's install of it, release 2
#             published over it with --previous, and the launcher's update (Quor_Launcher
#             --bench-verify); with the publisher's default chunks and each of QUOR_PEERS_CHUNKS
#   casync    casync make of both releases into one store (256 KiB average chunks, zstd, no
#             metadata: --without=all), casync extract of release 2 from that store over HTTP
#             into an empty folder with release 1 as --seed
#   zsync     per file, as a zsync updater works: a list of every file of release 2 with its
#             SHA-1 (zstd-compressed), checked against the player's folder (sha1sum -c), and each
#             file that differs fetched by zsync (.zsync made by zsyncmake) with the file of the
#             same path as its seed, eight at a time; files no longer listed removed
#   floor     zstd --patch-from of each changed file of release 2 against the file of release 1
#             it was made from (--long=31, the least of levels 3, 9 and 19: on a large file with
#             few changes -19 finds fewer of the old file's matches than -9), a new file
#             compressed alone: bytes only, nothing transferred
#   changed   the new bytes of the assets or files that really changed (gen_updates.cpp says
#             which)
# each also as a ratio to "changed" and to the floor.
#
# Options (environment):
#   QUOR_PEERS_SHAPES   the updates (default all five, in the order above)
#   QUOR_PEERS_CHUNKS   chunk sizes of ours besides the default, min/avg/max with K or M
#                       (default "32K/128K/512K 16K/64K/256K 8K/32K/128K 16K/128K/1M"); "" for
#                       the default only
#   QUOR_PEERS_BUILD    the build folder whose Quor_Launcher and quor_publish are "ours"
#                       (default this tree's build/, built first; another folder is taken as
#                       it is, so that another tree's build can be measured on the same trees)
#   QUOR_PEERS_PUBLISH_ARGS  more arguments for the publisher, both releases
#   QUOR_PEERS_UPDATE_ARGS   more arguments for the publisher of release 2 alone; {v1} stands
#                       for release 1's client folder (as in "--previous-client {v1}")
#   QUOR_PEERS_PEERS    which peers run (default "casync zsync"; "" for none)
#   QUOR_PEERS_RUNS     timed runs of each update, the fastest kept (default 3)
#   QUOR_PEERS_LINES    the emulated lines to run every update over as well, rtt_ms:mbit
#                       (default "20:100"); see "The emulated line" below
#   QUOR_PEERS_INSTALL  1: also a first install of the 448 MiB benchmark tree with each chunking,
#                       on loopback, median of five taken in turns
#   QUOR_PEERS_QUICK    1: every tree and count divided by 16, one run each (a smoke run)
#   QUOR_PEERS_SEED     the generator's seed (default 33)
source "$(dirname "$0")/lib.sh"

shapes="${QUOR_PEERS_SHAPES:-pack-replaced pack-reexported small-files pack-aligned log-grown}"
chunkings="default"
peers="${QUOR_PEERS_PEERS-casync zsync}"
runs="${QUOR_PEERS_RUNS:-3}"
lines="${QUOR_PEERS_LINES-20:100}"
seed="${QUOR_PEERS_SEED:-33}"
divide=1
if [ "${QUOR_PEERS_QUICK:-0}" = 1 ]; then divide=16 runs=1; fi

describe() {
  case "$1" in
    pack-replaced) echo "512 MiB pack: 20 assets replaced by others of new sizes, 5 inserted, 5 deleted, index rewritten" ;;
    pack-reexported) echo "the same pack, 300 assets re-exported in place" ;;
    small-files) echo "20,000 files of 1-64 KiB: 400 changed, 200 added, 200 removed, 500 moved" ;;
    pack-aligned) echo "the pack rewritten with every asset aligned to 4 KiB (nothing else changed)" ;;
    log-grown) echo "a 200 MiB log grown by 5%" ;;
    *) echo "QUOR_PEERS_SHAPES: unknown update $1" >&2; exit 2 ;;
  esac
}
for shape in $shapes; do describe "$shape" >/dev/null; done
for chunking in ${QUOR_PEERS_CHUNKS:-}; do
  [[ "$chunking" =~ ^[0-9]+[KM]?/[0-9]+[KM]?/[0-9]+[KM]?$ ]] ||
    { echo "QUOR_PEERS_CHUNKS: not min/avg/max (as 16K/64K/256K): $chunking" >&2; exit 2; }
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "QUOR_PEERS_RUNS: not a count of runs: $runs" >&2; exit 2; }
[[ "$seed" =~ ^[0-9]+$ ]] || { echo "QUOR_PEERS_SEED: not a whole number: $seed" >&2; exit 2; }

bench_prepare
if [ -n "${QUOR_PEERS_BUILD:-}" ]; then
  LAUNCHER="$QUOR_PEERS_BUILD/Quor_Launcher" PUBLISH="$QUOR_PEERS_BUILD/quor_publish"
fi
for program in "$LAUNCHER" "$PUBLISH"; do
  [ -x "$program" ] || { echo "QUOR_PEERS_BUILD: no $program" >&2; exit 2; }
done
# shellcheck disable=SC2206
publish_args=(${QUOR_PEERS_PUBLISH_ARGS:-})
started=$(date +%s)
trees="$BENCH_DIR/peers-trees-$seed-$divide"
work="$BENCH_DIR/peers"
www="$work/www"                  # what nginx serves: svc/ (ours), casync/, zsync/
access="$work/access.log"
results="$work/results.tsv"      # shape, line, contender, bytes, document bytes, requests, seconds
rm -rf "$work" && mkdir -p "$www"
: > "$results"
export XDG_DATA_HOME="$work/data"


# ---- the trees, and what each shape's floor is ----------------------------------------------------
# Generated once per seed (and divisor) and kept; the floor too, since it depends on the bytes
# alone.
for shape in $shapes; do
  if [ ! -f "$trees/$shape/changed" ]; then
    echo "generating $shape" >&2
    "$BUILD/quor_bench_gen_updates" "$trees" "$seed" --divide "$divide" "$shape"
  fi
done

# floor_of <shape>: the bytes of zstd --patch-from of each changed file (kept in <shape>/floor).
floor_levels=(3 9 19)
floor_of() {
  local dir="$trees/$1" total=0 now before bytes least level
  if [ ! -f "$dir/floor" ]; then
    echo "zstd --patch-from --long=31 at levels ${floor_levels[*]} of $1's changed files" >&2
    while IFS=$'\t' read -r now before; do
      least=""
      for level in "${floor_levels[@]}"; do
        if [ "$before" = - ]; then
          bytes=$(zstd -q -"$level" --long=31 -c "$dir/v2/$now" | wc -c)
        else
          # from its standard input: a moved file is the old one under another name, the same
          # inode, which zstd refuses as both reference and input
          bytes=$(zstd -q -"$level" --long=31 --patch-from="$dir/v1/$before" \
            --stream-size="$(stat -c %s "$dir/v2/$now")" -c < "$dir/v2/$now" 2>/dev/null | wc -c)
        fi
        if [ -z "$least" ] || [ "$bytes" -lt "$least" ]; then least="$bytes"; fi
      done
      total=$((total + least))
    done < "$dir/changes.tsv"
    echo "$total" > "$dir/floor.new" && mv "$dir/floor.new" "$dir/floor"
  fi
  cat "$dir/floor"
}

# ---- the emulated line ------------------------------------------------------------------------------
# bench/line_bench.sh emulates players' lines (network namespaces joined by vde2 with a delay and
# a token bucket) inside its own script. When bench/lib.sh offers that line as functions --
#   line_up <rtt_ms> <mbit> <root> <access_log>   nginx serving <root> over HTTP from the
#                                                 server's side of a line, logging as
#                                                 nginx_start does; sets BASE_URL
#   line_client <command...>                      runs a command on the player's side
#   line_down                                     takes the line away
# -- every update also runs over each line of QUOR_PEERS_LINES. Until then only loopback is
# measured, and the run says so.
line_ready() { declare -F line_up >/dev/null && declare -F line_client >/dev/null && declare -F line_down >/dev/null; }
player=()    # the prefix that runs a command on the player's side: nothing on loopback
line_label="loopback"

serve() {
  if [ "$line_label" = loopback ]; then
    nginx_start "$www" "$access"
  else
    local rtt="${line_label%%:*}" mbit="${line_label#*:}"
    line_up "$rtt" "$mbit" "$www" "$access"
  fi
}
unserve() { if [ "$line_label" = loopback ]; then nginx_stop; else line_down; fi; }
fresh_log() { sleep 0.3; : > "$access"; }
settled_log() { sleep 0.5; }
served_bytes() { awk '{ s += $2 } END { print s + 0 }' "$access"; }
served_requests() { awk 'END { print NR }' "$access"; }

# timed <prepare> <command...>: the shortest wall time of $runs runs of the command, each after
# <prepare> (untimed), or "failed".
timed() {
  local prepare="$1" best="" start end t
  shift
  for _ in $(seq "$runs"); do
    "$prepare" >/dev/null 2>&1
    fresh_log
    start=$(date +%s.%N)
    if ! "$@" >"$work/last.out" 2>"$work/last.err"; then echo failed; return; fi
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best="$t"; fi
  done
  settled_log
  echo "$best"
}

# record <shape> <contender> <seconds> <documents>: the log of the last run, as a line of the
# results; <documents> is the pattern of the addresses that are documents or indexes rather than
# the bytes of files, or "!" and the pattern of those that are not.
record() {
  local bytes requests docs
  bytes=$(served_bytes) requests=$(served_requests)
  if [ "${4:0:1}" = '!' ]; then
    docs=$(awk -v p="${4:1}" '$1 !~ p { s += $2 } END { print s + 0 }' "$access")
  else
    docs=$(awk -v p="$4" '$1 ~ p { s += $2 } END { print s + 0 }' "$access")
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$line_label" "$2" "$bytes" "$docs" "$requests" "$3" >> "$results"
}

same_tree() { diff -rq -x '.quor_*' -x setting.ini "$1" "$2" >/dev/null; }

# ---- ours -------------------------------------------------------------------------------------------
bytes_of() {
  case "$1" in
    *K) echo $((${1%K} * 1024)) ;;
    *M) echo $((${1%M} * 1048576)) ;;
    *) echo "$1" ;;
  esac
}
chunk_options() {
  [ "$1" = default ] && return 0
  local min avg max
  IFS=/ read -r min avg max <<<"$1"
  echo "--chunking cdc --chunk-min $(bytes_of "$min") --chunk-avg $(bytes_of "$avg") --chunk-max $(bytes_of "$max")"
}
# The publisher's default sizes as min/avg/max, read from the source its build was made from.
default_sizes() {
  local tree
  tree=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$(dirname "$PUBLISH")/CMakeCache.txt" 2>/dev/null || true)
  [ -n "$tree" ] && [ -f "$tree/tools/publish/publish.h" ] || tree="$QUOR_ROOT"
  sed -n 's/.*kDefaultContentChunks{\([^}]*\)}.*/\1/p' "$tree/tools/publish/publish.h" |
    awk -F', *' '{ for (i = 1; i <= 3; i++) { split($i, p, " << "); v = p[1] * 2 ^ p[2]
      s = s (i > 1 ? "/" : "") (v >= 1048576 ? v / 1048576 "M" : v / 1024 "K") } print s }'
}
default_label() { echo "default ($(default_sizes))"; }

publish() {
  if ! "$PUBLISH" build --key "$KEY" --client "$1" --out "$www/svc" --game-version "$2" \
      "${publish_args[@]}" "${@:3}" >"$work/publish.out" 2>&1; then
    echo "publishing $1 failed: $(tail -3 "$work/publish.out")" >&2
    return 1
  fi
}
# update_args <v1 folder>: QUOR_PEERS_UPDATE_ARGS, one word a line, {v1} replaced.
update_args() {
  local word
  for word in ${QUOR_PEERS_UPDATE_ARGS:-}; do printf '%s\n' "${word//\{v1\}/$1}"; done
}
ours() {
  local shape="$1" chunking="$2" dir="$trees/$1" client="$work/client" options extra t label="ours $2"
  [ "$chunking" = default ] && label="ours $(default_label)"
  # shellcheck disable=SC2207
  options=($(chunk_options "$chunking"))
  rm -rf "$www/svc" "$client" "$XDG_DATA_HOME" "$work/client-v1" "$work/data-v1"
  mkdir -p "$XDG_DATA_HOME"
  publish "$dir/v1" 1.0.0 "${options[@]}" || return 0
  if ! "${player[@]}" "$LAUNCHER" --bench-verify "$BASE_URL/svc" "$client" >"$work/last.out" 2>&1; then
    echo "$shape/$label: the install of release 1 failed: $(tail -3 "$work/last.out")" >&2
    return
  fi
  mapfile -t extra < <(update_args "$dir/v1")
  publish "$dir/v2" 1.0.1 --previous "$www/svc" "${options[@]}" "${extra[@]}" || return 0
  if [ "$runs" -gt 1 ]; then cp -a "$client" "$work/client-v1" && cp -a "$XDG_DATA_HOME" "$work/data-v1"; fi
  release_1() {
    [ -d "$work/client-v1" ] || return 0
    rm -rf "$client" "$XDG_DATA_HOME"
    cp -a "$work/client-v1" "$client" && cp -a "$work/data-v1" "$XDG_DATA_HOME"
    sync
  }
  t=$(timed release_1 "${player[@]}" "$LAUNCHER" --bench-verify "$BASE_URL/svc" "$client")
  if [ "$t" = failed ] || ! grep -q 'ok=1' "$work/last.out"; then
    t=failed
    echo "$shape/$label: the update failed: $(tail -3 "$work/last.out" "$work/last.err")" >&2
  elif ! same_tree "$dir/v2" "$client"; then
    t=failed
    echo "$shape/$label: the update did not make release 2" >&2
  fi
  # file bytes are chunks and deltas of files; everything else (release, manifest, index, their
  # deltas) is a document
  record "$shape" "$label" "$t" '!^/svc/(chunks|deltas)/'
  rm -rf "$www/svc" "$client" "$XDG_DATA_HOME" "$work/client-v1" "$work/data-v1"
}

# ---- casync ------------------------------------------------------------------------------------------
casync_peer() {
  local shape="$1" dir="$trees/$1" store="$www/casync" out="$work/casync-client" t v
  rm -rf "$store" "$out" && mkdir -p "$store"
  for v in v1 v2; do
    casync make --compression=zstd --digest=sha256 --chunk-size=262144 --without=all \
      --store="$store/default.castr" "$store/$v.caidx" "$dir/$v" >/dev/null
  done
  empty_out() { rm -rf "$out"; sync; }
  t=$(timed empty_out "${player[@]}" casync extract --store="$BASE_URL/casync/default.castr" \
        --seed="$dir/v1" --seed-output=no "$BASE_URL/casync/v2.caidx" "$out")
  if [ "$t" != failed ] && ! same_tree "$dir/v2" "$out"; then
    t=failed
    echo "$shape/casync: the extraction is not release 2" >&2
  fi
  [ "$t" = failed ] && echo "$shape/casync: $(tail -3 "$work/last.err")" >&2
  record "$shape" "casync 256K" "$t" "\\.caidx$"
  rm -rf "$store" "$out"
}

# ---- zsync ------------------------------------------------------------------------------------------
# The served side: release 2's files (links), each changed file's .zsync beside it, and the list.
zsync_tree() {
  local dir="$trees/$1" tree="$www/zsync/tree" now
  rm -rf "$www/zsync" && mkdir -p "$tree"
  cp -al "$dir/v2/." "$tree/"
  (cd "$dir/v2" && find . -type f -printf '%P\n' | sort | xargs -d '\n' sha1sum) | zstd -q -19 > "$www/zsync/list.zst"
  cut -f1 "$dir/changes.tsv" | while read -r now; do
    (cd "$(dirname "$tree/$now")" && zsyncmake -u "$(basename "$now")" -o "$(basename "$now").zsync" "$(basename "$now")")
  done
}
# zsync_update <base> <client> <scratch>: what a zsync updater does on the player's side.
zsync_update() {
  local base="$1" client="$2" scratch="$3"
  rm -rf "$scratch" && mkdir -p "$scratch"
  curl -sSf "$base/list.zst" | zstd -dq > "$scratch/list" || return 1
  cut -c43- "$scratch/list" | sort > "$scratch/listed"
  (cd "$client" && sha1sum -c "$scratch/list" 2>/dev/null | sed -n 's/: FAILED.*$//p') > "$scratch/differ"
  # shellcheck disable=SC2317  # run by xargs through bash -c
  fetch_one() {
    local seed=() path="$1"
    [ -f "$client/$path" ] && seed=(-i "$client/$path")
    mkdir -p "$(dirname "$client/$path")"
    (cd "$3" && zsync -q "${seed[@]}" -o "$client/$path.zsync-new" "$2/tree/$path.zsync" >/dev/null) &&
      mv "$client/$path.zsync-new" "$client/$path"
  }
  export -f fetch_one
  export client
  xargs -d '\n' -P 8 -I{} bash -c 'fetch_one "$1" "$2" "$3"' _ {} "$base" "$scratch" < "$scratch/differ" || return 1
  (cd "$client" && find . -type f -printf '%P\n' | sort) | comm -23 - "$scratch/listed" |
    (cd "$client" && xargs -r -d '\n' rm -f)
  find "$client" -type d -empty -delete
}
zsync_peer() {
  local shape="$1" dir="$trees/$1" client="$work/zsync-client" t
  zsync_tree "$shape"
  release_1_copy() { rm -rf "$client"; cp -al "$dir/v1" "$client"; sync; }
  t=$(timed release_1_copy "${player[@]}" bash -c "$(declare -f zsync_update); zsync_update \"\$@\"" _ \
        "$BASE_URL/zsync" "$client" "$work/zsync-scratch")
  if [ "$t" != failed ] && ! same_tree "$dir/v2" "$client"; then
    t=failed
    echo "$shape/zsync: the update is not release 2" >&2
  fi
  [ "$t" = failed ] && echo "$shape/zsync: $(tail -3 "$work/last.err")" >&2
  record "$shape" "zsync per file" "$t" '\.zsync$|/list\.zst$'
  rm -rf "$www/zsync" "$client" "$work/zsync-scratch"
}

# ---- one update on one line -------------------------------------------------------------------------
measure_shape() {
  local shape="$1" chunking
  serve
  for chunking in $chunkings; do ours "$shape" "$chunking"; done
  for peer in $peers; do
    case "$peer" in
      casync) casync_peer "$shape" ;;
      zsync) zsync_peer "$shape" ;;
      *) echo "QUOR_PEERS_PEERS: unknown peer $peer" >&2 ;;
    esac
  done
  unserve
}

# The default is measured once, under its own name.
for chunking in ${QUOR_PEERS_CHUNKS-32K/128K/512K 16K/64K/256K 8K/32K/128K 16K/128K/1M}; do
  [ "$chunking" = "$(default_sizes)" ] || chunkings+=" $chunking"
done
# The floors first, side by side (minutes each for the packs, one core each), before anything
# is timed.
for shape in $shapes; do floor_of "$shape" >/dev/null & done
wait
for shape in $shapes; do
  echo "== $shape: $(describe "$shape")" >&2
  [ -s "$trees/$shape/floor" ] || { echo "no floor for $shape" >&2; exit 1; }
  line_label=loopback player=()
  measure_shape "$shape"
  if [ -n "$lines" ] && line_ready; then
    for line in $lines; do
      line_label="$line" player=(line_client)
      measure_shape "$shape"
    done
  fi
done

# ---- a first install with each chunking -------------------------------------------------------------
# On loopback, where requests cost least: bench/line_bench.sh (QUOR_LINE_CHUNKS) measures the
# same install over its lines.
install_table=""
if [ "${QUOR_PEERS_INSTALL:-0}" = 1 ]; then
  realm=$(bench_realm resume $((448 * 1048576)) 606 $((48 * 1048576)))
  client="$work/install-client"
  rm -rf "$www/install" && mkdir -p "$www/install"
  n=0
  for chunking in $chunkings; do
    n=$((n + 1))
    # shellcheck disable=SC2046
    "$PUBLISH" build --key "$KEY" --client "$realm/source" --out "$www/install/$n" \
      --game-version 1.0.0 $(chunk_options "$chunking") >/dev/null
  done
  nginx_start "$www"
  : > "$work/install-times"
  for _ in 1 2 3 4 5; do
    n=0
    for chunking in $chunkings; do
      n=$((n + 1))
      rm -rf "$client" "$XDG_DATA_HOME" && mkdir -p "$XDG_DATA_HOME" && sync
      start=$(date +%s.%N)
      "$LAUNCHER" --bench-verify "$BASE_URL/install/$n" "$client" >"$work/last.out" 2>&1 || true
      end=$(date +%s.%N)
      if ! grep -q 'ok=1' "$work/last.out" || ! same_tree "$realm/source" "$client"; then
        echo "the first install with $chunking failed: $(tail -3 "$work/last.out")" >&2
        exit 1
      fi
      echo "$n $(echo "$end - $start" | bc -l)" >> "$work/install-times"
    done
  done
  nginx_stop
  n=0
  install_table="| first install of the 448 MiB tree, loopback (median of 5) | chunk objects | time |
|---|---|---|"
  for chunking in $chunkings; do
    n=$((n + 1))
    label="$chunking"
    [ "$chunking" = default ] && label=$(default_label)
    objects=$(find "$www/install/$n/chunks" -type f | wc -l)
    median=$(awk -v n="$n" '$1 == n { print $2 }' "$work/install-times" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    install_table+="
| $label | $objects | $(printf '%.2f s' "$median") |"
  done
  rm -rf "$www/install" "$client"
fi

# ---- the tables -------------------------------------------------------------------------------------
mb() { awk -v b="$1" 'BEGIN { if (b >= 1e7) printf "%.1f MB", b / 1e6; else if (b >= 1e4) printf "%.2f MB", b / 1e6
  else printf "%.1f kB", b / 1e3 }'; }
times() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f ×", a / b; else printf "-" }'; }
echo
echo "Bytes nginx served for the whole update (documents included) and the update's wall time"
echo "(fastest of $runs); \"changed\": the new bytes of what really changed; floor: zstd --patch-from"
echo "--long=31 of each changed file, the least of levels ${floor_levels[*]}, nothing transferred."
for line in loopback $(line_ready && echo "$lines"); do
  echo
  echo "### $line"
  echo
  echo "| update | contender | bytes | × changed | × floor | requests | time |"
  echo "|---|---|---|---|---|---|---|"
  for shape in $shapes; do
    changed=$(cat "$trees/$shape/changed") floor=$(cat "$trees/$shape/floor")
    while IFS=$'\t' read -r s l contender bytes docs requests seconds; do
      [ "$s" = "$shape" ] && [ "$l" = "$line" ] || continue
      shown="$(mb "$bytes")"
      [ "$docs" -gt 0 ] && shown+=" (documents $(mb "$docs"))"
      [ "$seconds" != failed ] && seconds=$(printf '%.2f s' "$seconds")
      echo "| $shape | $contender | $shown | $(times "$bytes" "$changed") | $(times "$bytes" "$floor") | $requests | $seconds |"
    done < "$results"
    echo "| $shape | zstd --patch-from floor | $(mb "$floor") | $(times "$floor" "$changed") | 1.00 × | | |"
    echo "| $shape | changed | $(mb "$changed") | 1.00 × | $(times "$changed" "$floor") | | |"
  done
done
# Our chunkings side by side, to choose the sizes by bytes: per update, the bytes, their ratio to
# what changed and the requests.
for line in loopback $(line_ready && echo "$lines"); do
  echo
  echo "### ours by chunking, $line: bytes, × changed, requests"
  echo
  header="| chunking |" rule="|---|"
  for shape in $shapes; do header+=" $shape |" rule+="---|"; done
  echo "$header"
  echo "$rule"
  for chunking in $chunkings; do
    label="ours $chunking"
    [ "$chunking" = default ] && label="ours $(default_label)"
    row="| ${label#ours } |"
    for shape in $shapes; do
      changed=$(cat "$trees/$shape/changed")
      cell=$(awk -F'\t' -v s="$shape" -v l="$line" -v c="$label" \
        '$1 == s && $2 == l && $3 == c { print $4 " " $6 " " $7 }' "$results")
      if [ -z "$cell" ]; then row+=" - |"; continue; fi
      read -r bytes requests seconds <<<"$cell"
      [ "$seconds" = failed ] && { row+=" failed |"; continue; }
      row+=" $(mb "$bytes"), $(times "$bytes" "$changed"), $requests |"
    done
    echo "$row"
  done
done
if [ -n "$lines" ] && ! line_ready; then
  echo
  echo "Not measured over the emulated line ($lines): bench/lib.sh does not offer line_up," \
    "line_client and line_down yet (see \"The emulated line\" in this script)."
fi
if [ -n "$install_table" ]; then echo; echo "$install_table"; fi
echo
echo "whole run: $(($(date +%s) - started)) s"
