#!/usr/bin/env bash
# Repair speed and memory, against baselines measured in the same run:
#  - install into an empty folder: raw bytes per second / the pipeline limit of this machine on
#    the same chunks (curl on 8 parallel connections from the same nginx; zstd -d piped into
#    openssl dgst -sha256, two at a time; the slower of the two stages); goal >= 0.7;
#  - peak resident memory of that install; goal <= 64 MiB store + 8 chunk buffers + 64 MiB;
#  - 10% of the files damaged: bytes downloaded / compressed size of the damaged files' chunks;
#    goal <= 1.0.
source "$(dirname "$0")/lib.sh"
bench_prepare

realm=$(bench_realm mixed $((1024 * 1048576)) 3000 $((48 * 1048576)))
service="$realm/service"
nginx_start "$service"
manifest="$service/$(jq -r .manifest_url "$service/release.json")"
raw_bytes=$(jq '[.files[].size] | add' "$manifest")
max_chunk=$(jq '[.files[].chunks[].raw_size] | max' "$manifest")

# --- Pipeline limit on the same chunks ---------------------------------------------------------
pipe="$BENCH_DIR/pipeline"
rm -rf "$pipe" && mkdir -p "$pipe"
(cd "$service" && find chunks -type f) > "$pipe/list"
download_all() {
  rm -rf "$pipe/got" && mkdir -p "$pipe/got"
  sed "s|^|$BASE_URL/|" "$pipe/list" |
    xargs -n 64 -P 8 curl -s --remote-name-all --output-dir "$pipe/got" >/dev/null
}
decompress_and_hash() {
  find "$pipe/got" -type f | sort > "$pipe/got.list"
  split -n l/2 "$pipe/got.list" "$pipe/half."
  for half in "$pipe"/half.*; do
    (xargs zstd -d -c -q < "$half" | openssl dgst -sha256 >/dev/null) &
  done
  wait
}
t_download=$(best_of 2 download_all)
t_decode=$(best_of 2 decompress_and_hash)
t_limit=$(echo "if ($t_download > $t_decode) $t_download else $t_decode" | bc -l)

# --- Install into an empty folder --------------------------------------------------------------
client="$BENCH_DIR/install-client"
install_once() {
  rm -rf "$client" "$XDG_DATA_HOME/Quor/file_index.json"
  sync
  /usr/bin/time -v "$LAUNCHER" --bench-verify "$BASE_URL" "$client" 2>"$BENCH_DIR/time.txt"
}
t_install=$(best_of 2 install_once)
"$LAUNCHER" --bench-verify "$BASE_URL" "$client"
rss_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$BENCH_DIR/time.txt")

mib() { echo "scale=1; $1 / 1048576" | bc -l; }
echo "raw bytes $(mib "$raw_bytes") MiB in $(wc -l < "$pipe/list") chunk objects"
echo "pipeline stages: download x8 ${t_download}s, zstd -d | sha256 x2 ${t_decode}s"
echo "install ${t_install}s = $(echo "$raw_bytes / 1048576 / $t_install" | bc -l | cut -c1-6) MiB/s"
echo "install throughput / pipeline limit = $(ratio "$t_limit" "$t_install") (goal >= 0.7)"
budget_kib=$(( (64 * 1048576 + 8 * max_chunk + 64 * 1048576) / 1024 ))
echo "peak RSS ${rss_kib} KiB; budget ${budget_kib} KiB; ratio = $(ratio "$rss_kib" "$budget_kib") (goal <= 1)"

# --- 10% damaged -------------------------------------------------------------------------------
mapfile -t damaged < <(jq -r '.files | to_entries[] | select(.key % 10 == 0) | .value.path' "$manifest")
for rel in "${damaged[@]}"; do
  size=$(stat -c %s "$client/$rel")
  [ "$size" -gt 8 ] || continue
  printf 'DAMAGED!' | dd of="$client/$rel" bs=1 seek=$((size / 2)) conv=notrunc status=none
done
expected=$(jq --argjson every 10 '[.files | to_entries[] | select(.key % $every == 0)
  | .value.chunks[].zst_size] | add' "$manifest")
log="$BENCH_DIR/nginx/access.log"
nginx_start_logged() {
  cat > "$BENCH_DIR/nginx/logged.conf" <<CONF
worker_processes 2;
pid $BENCH_DIR/nginx/nginx.pid;
error_log $BENCH_DIR/nginx/error.log;
events { worker_connections 1024; }
http {
  log_format bytes '\$request_uri \$body_bytes_sent';
  access_log $log bytes;
  client_body_temp_path $BENCH_DIR/nginx/tmp; proxy_temp_path $BENCH_DIR/nginx/tmp;
  fastcgi_temp_path $BENCH_DIR/nginx/tmp; uwsgi_temp_path $BENCH_DIR/nginx/tmp;
  scgi_temp_path $BENCH_DIR/nginx/tmp;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$NGINX_PORT; root $service; }
}
CONF
  nginx_stop
  rm -f "$log"
  nginx -p "$BENCH_DIR/nginx" -c "$BENCH_DIR/nginx/logged.conf"
}
nginx_start_logged
"$LAUNCHER" --bench-verify "$BASE_URL" "$client" --full
downloaded=$(awk '$1 ~ /^\/chunks\// {s += $2} END {print s + 0}' "$log")
echo "10% damaged (${#damaged[@]} files): downloaded $(mib "$downloaded") MiB of chunks;" \
     "their chunks compress to $(mib "$expected") MiB; ratio = $(ratio "$downloaded" "$expected") (goal <= 1.0)"
