# Shared by the benchmarks: build, a synthetic realm, nginx on loopback, timing.
# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

BENCH_DIR="${QUOR_BENCH_DIR:-/tmp/quor-bench}"
BUILD="$QUOR_ROOT/build"
LAUNCHER="$BUILD/Quor_Launcher"
PUBLISH="$BUILD/quor_publish"
KEY="$QUOR_ROOT/keys/dev_release_key.pem"

# casync is the reference tool the repair benchmark compares installs with; zsync another peer the
# peers benchmark compares updates with.
BENCH_PACKAGES=("${QUOR_PACKAGES[@]}" casync zsync)

bench_prepare() {
  quor_install_packages "${BENCH_PACKAGES[@]}"
  quor_build "$BUILD" Quor_Launcher quor_publish quor_bench_gen_client quor_bench_gen_updates \
    quor_bench_chunker
  mkdir -p "$BENCH_DIR"
  export XDG_DATA_HOME="$BENCH_DIR/data"
  mkdir -p "$XDG_DATA_HOME"
  # The benches publish trees of their own, each counting release serials from 1: a serial that
  # another bench's tree took higher must not refuse this bench's.
  rm -f "$XDG_DATA_HOME/Quor/release_serials.json"
}

# bench_publish <source> <out> <game_version> [publish options...]: publishes the client folder
# <source> as a release into <out> (over the release <out> holds, if any), zstd level 1.
bench_publish() {
  local source="$1" out="$2" version="$3"
  shift 3
  "$PUBLISH" build --key "$KEY" --client "$source" --out "$out" --game-version "$version" \
    --level 1 "$@" >/dev/null
}

# bench_realm <name> <total_bytes> <file_count> <max_file_bytes>: source client + service tree,
# generated once and reused by later runs.
bench_realm() {
  local dir="$BENCH_DIR/$1"
  if [ ! -f "$dir/service/release.json" ]; then
    rm -rf "$dir"
    echo "generating $1: $3 files, about $(($2 / 1048576)) MiB" >&2
    "$BUILD/quor_bench_gen_client" "$dir/source" "$2" "$3" "$4"
    bench_publish "$dir/source" "$dir/service" 1.0.0 --chunk-size 1048576
  fi
  echo "$dir"
}

# bench_service <realm_dir> <name> <chunk_size>: the realm's source published once more into
# <realm_dir>/<name> with another chunk size; prints that folder.
bench_service() {
  local dir="$1/$2"
  if [ ! -f "$dir/release.json" ]; then
    rm -rf "$dir"
    echo "publishing $2: chunks of $(($3 / 1048576)) MiB" >&2
    bench_publish "$1/source" "$dir" 1.0.0 --chunk-size "$3"
  fi
  echo "$dir"
}

# nginx_write_conf <conf_dir> <access_log or ""> <server blocks>: an nginx.conf in <conf_dir>
# serving the given server blocks; with an access log, one line per request: the address, the
# body bytes sent, when the request ended (seconds since the epoch), how long it took (seconds),
# the port it came to, its protocol and the serial number of its connection.
nginx_write_conf() {
  local conf="$1" access="access_log off;"
  [ -n "$2" ] && access="log_format bytes '\$request_uri \$body_bytes_sent \$msec \$request_time \$server_port \$server_protocol \$connection'; access_log $2 bytes;"
  mkdir -p "$conf/tmp"
  cat > "$conf/nginx.conf" <<CONF
worker_processes 2;
pid $conf/nginx.pid;
error_log $conf/error.log;
events { worker_connections 1024; }
http {
  $access
  client_body_temp_path $conf/tmp; proxy_temp_path $conf/tmp; fastcgi_temp_path $conf/tmp;
  uwsgi_temp_path $conf/tmp; scgi_temp_path $conf/tmp;
  default_type application/octet-stream;
  sendfile on; tcp_nopush on; keepalive_requests 100000;
  $3
}
CONF
}

# nginx_start <root> [access_log]: serves <root> on 127.0.0.1:$NGINX_PORT until the script exits,
# with the access log of nginx_write_conf.
NGINX_PORT="${QUOR_BENCH_PORT:-8797}"
nginx_start() {
  local conf="$BENCH_DIR/nginx"
  nginx_write_conf "$conf" "${2:-}" "server { listen 127.0.0.1:$NGINX_PORT; root $1; }"
  nginx_stop
  [ $# -ge 2 ] && rm -f "$2"
  nginx -p "$conf" -c "$conf/nginx.conf"
  trap nginx_stop EXIT
  BASE_URL="http://127.0.0.1:$NGINX_PORT"
}
nginx_stop() {
  local pid_file="$BENCH_DIR/nginx/nginx.pid"
  [ -f "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null && sleep 0.3
  rm -f "$pid_file"
  return 0
}

# best_of <runs> <command...>: prints the shortest wall time in seconds.
best_of() {
  local runs="$1"
  shift
  best_of_prepared "$runs" true "$@"
}

# best_of_prepared <runs> <prepare> <command...>: the same, running <prepare> untimed before each
# run (to empty a folder, say).
best_of_prepared() {
  local runs="$1" prepare="$2" best="" start end t
  shift 2
  for _ in $(seq 1 "$runs"); do
    "$prepare" >/dev/null 2>&1
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best="$t"; fi
  done
  echo "$best"
}

ratio() { echo "scale=3; $1 / $2" | bc -l; }
