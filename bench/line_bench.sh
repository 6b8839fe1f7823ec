#!/usr/bin/env bash
# Downloads over emulated players' lines, against what the same line carries in the same run.
#
# The line: two network namespaces made for the run, the realm's server and the player, each
# with a tap device behind a vde_switch; wirefilter joins the two switches with the one-way delay
# (half the round trip), and a tbf token bucket on the server's tap sets the rate (burst and
# queue of one bandwidth-delay product, at least 64 KiB: one segmentation-offload packet).
# nginx in the server namespace serves the realm over HTTPS with HTTP/2 (port 443, a certificate
# for realm.test from a certificate authority made for the run) and over plain HTTP/1.1 (port
# 80). Everything on the player's side runs in the client namespace, in a mount namespace of its
# own that sees the test authority appended to /etc/ssl/certs/ca-certificates.crt and realm.test
# in /etc/hosts: the launcher checks the certificate as it would any other.
#
# For each line (QUOR_LINE_RTTS ms x QUOR_LINE_RATES Mbit/s), each chunking and each server:
#  - the line: the faster of one file of the chunk bytes at stake downloaded by curl, and curl
#    with 32 requests in flight (--parallel --parallel-max 32) over the chunk objects themselves,
#    same server and protocol; the rate that one file reached is the rate the emulation reaches;
#  - a first install of the 448 MiB benchmark tree into an empty folder
#    (Quor_Launcher --bench-verify), and an update of it to a second release in which about 5%
#    of the bytes changed: the line's time / the launcher's time (goal >= 0.9 over HTTPS with
#    HTTP/2);
#  - the time from the end of release.json to the first chunk request, from nginx's log, in
#    round trips (goal <= 3);
#  - the launcher's peak resident memory in the first install / (64 MiB + 16 x the largest
#    chunk) (goal <= 1);
#  - casync extracting the same two releases (average chunks of the same size, zstd) over
#    HTTP/1.1 from the same nginx, as a fraction of the same line.
#
# Options (environment):
#  QUOR_LINE_RTTS      round trips in ms (default "2 20 60 150"; wirefilter delays whole ms, so
#                      an even number each)
#  QUOR_LINE_RATES     rates in Mbit/s (default "100 1000")
#  QUOR_LINE_CHUNKS    chunkings (default "default quarter@60,150"): default (the publisher's
#                      content-defined chunks, 64/256/1024 KiB), quarter (a quarter of those,
#                      16/64/256 KiB), cdc:<min>:<avg>:<max> or fixed:<bytes>; "@" and a list of
#                      round trips runs one at those lines only
#  QUOR_LINE_SERVERS   "h2 h1" (default): HTTPS with HTTP/2, plain HTTP/1.1; empty: casync alone
#  QUOR_LINE_CASYNC    0 leaves casync out (default 1)
#  QUOR_LINE_RUNS      runs of each contender, the fastest kept (default 1)
#  QUOR_LINE_LAUNCHER  the launcher to measure (default: this tree's build), built with the
#                      development release key the realm is published with
#  QUOR_LINE_TCP       cdn (default): the server's TCP send buffers may grow to 512 MiB, as a
#                      CDN's do (Cloudflare's published net.ipv4.tcp_wmem); kernel: as the
#                      kernel sets them (4 MiB here)
#  QUOR_LINE_QUICK     1: a smoke run, a tree of 48 MiB at 20 ms and 1 Gbit/s unless the lists
#                      above say otherwise
# Needs root (namespaces, mounts, tc). Leaves nothing behind: the namespaces with their taps, the
# vde processes, nginx and the mount namespaces go when the script ends, however it ends.
source "$(dirname "$0")/lib.sh"

quick="${QUOR_LINE_QUICK:-0}"
if [ "$quick" = 1 ]; then
  rtts="${QUOR_LINE_RTTS:-20}" rates="${QUOR_LINE_RATES:-1000}" chunkings="${QUOR_LINE_CHUNKS:-default}"
else
  rtts="${QUOR_LINE_RTTS:-2 20 60 150}" rates="${QUOR_LINE_RATES:-100 1000}"
  chunkings="${QUOR_LINE_CHUNKS:-default quarter@60,150}"
fi
servers="${QUOR_LINE_SERVERS-h2 h1}"
with_casync="${QUOR_LINE_CASYNC:-1}"
runs="${QUOR_LINE_RUNS:-1}"
tcp_profile="${QUOR_LINE_TCP:-cdn}"
[ "$(id -u)" -eq 0 ] || { echo "line_bench.sh needs root (network namespaces, mounts, tc)" >&2; exit 2; }
for rtt in $rtts; do
  if [ $((rtt % 2)) -ne 0 ] || [ "$rtt" -le 0 ]; then
    echo "QUOR_LINE_RTTS: $rtt is not an even number of milliseconds" >&2
    exit 2
  fi
done

bench_prepare
quor_install_packages vde2 casync openssl
cmake --build "$BUILD" -j6 --target quor_bench_vde_socket_buffers >/dev/null
launcher="${QUOR_LINE_LAUNCHER:-$LAUNCHER}"
[ -x "$launcher" ] || { echo "no launcher at $launcher" >&2; exit 2; }
launcher="$(realpath "$launcher")"

if [ "$quick" = 1 ]; then
  realm=$(bench_realm line-quick $((48 * 1048576)) 64 $((4 * 1048576)))
else
  realm=$(bench_realm resume $((448 * 1048576)) 606 $((48 * 1048576)))
fi

# ---- the second release: about 5% of the bytes changed ------------------------------------------
# Files taken in a fixed random order until 5% of the tree's bytes are new: in each, a stretch of
# a quarter of the file replaced by other bytes of the same length, or (every third file) an
# eighth of it inserted, which moves everything after it. Generated once, deterministic; the
# unchanged files are hard links to release 1's.
if [ ! -f "$realm/source-v2.done" ]; then
  echo "making release 2 of $(basename "$realm"): about 5% of the bytes changed" >&2
  rm -rf "$realm/source-v2"
  cp -al "$realm/source" "$realm/source-v2"
  python3 - "$realm/source-v2" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(30)
files = sorted(os.path.join(d, f) for d, _, names in os.walk(root) for f in names)
total = sum(os.path.getsize(f) for f in files)
target, changed = total // 20, 0
rnd.shuffle(files)
for n, path in enumerate(files):
    if changed >= target:
        break
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 64:
        continue
    if n % 3 == 2:
        length = min(len(data) // 8, target - changed)
        at = rnd.randrange(len(data))
        data = data[:at] + rnd.randbytes(length) + data[at:]
    else:
        length = min(len(data) // 4, target - changed)
        at = rnd.randrange(len(data) - length)
        data = data[:at] + rnd.randbytes(length) + data[at + length:]
    changed += length
    os.unlink(path)  # the hard link to release 1's file stays whole
    with open(path, "wb") as f:
        f.write(data)
print(f"{changed} of {total} bytes changed", file=sys.stderr)
PY
  touch "$realm/source-v2.done"
fi

# ---- the chunkings --------------------------------------------------------------------------------
# chunking_options <chunking>: the publisher options of a chunking; chunking_label <chunking>: its name.
chunking_options() {
  case "$1" in
    default) echo "--chunking cdc" ;;
    quarter) echo "--chunking cdc --chunk-min 16384 --chunk-avg 65536 --chunk-max 262144" ;;
    cdc:*:*:*) IFS=: read -r _ min avg max <<<"$1"
               echo "--chunking cdc --chunk-min $min --chunk-avg $avg --chunk-max $max" ;;
    fixed:*) echo "--chunking fixed --chunk-size ${1#fixed:}" ;;
    *) echo "QUOR_LINE_CHUNKS: unknown chunking $1" >&2; return 1 ;;
  esac
}
kib() { echo "$(($1 / 1024))K"; }
chunking_label() {
  case "$1" in
    default) echo "cdc 64K/256K/1M" ;;
    quarter) echo "cdc 16K/64K/256K" ;;
    cdc:*:*:*) IFS=: read -r _ min avg max <<<"$1"; echo "cdc $(kib "$min")/$(kib "$avg")/$(kib "$max")" ;;
    fixed:*) echo "fixed $(kib "${1#fixed:}")" ;;
  esac
}
chunking_avg() {
  case "$1" in
    default) echo 262144 ;;
    quarter) echo 65536 ;;
    cdc:*:*:*) IFS=: read -r _ _ avg _ <<<"$1"; echo "$avg" ;;
    fixed:*) echo "${1#fixed:}" ;;
  esac
}

served="$realm/line"   # nginx's root: one folder per chunking
mkdir -p "$served"

# chunk_list <manifest>: "<digest> <compressed size>" of each distinct chunk.
chunk_list() {
  jq -r '[.files[].chunks[] | {sha256, zst_size}] | unique_by(.sha256)[] | "\(.sha256) \(.zst_size)"' "$1"
}
manifest_of() { echo "$1/$(jq -r .manifest_url "$1/release.json")"; }

# prepare_chunking <chunking>: releases 1 (svc-v1) and 2 (svc-v2, published over a copy of svc-v1)
# and the casync stores, once; the lists of chunk objects a first install and the update fetch,
# with their byte counts (install.bytes, update.bytes): the one-file line downloads that many
# bytes of one file of random bytes, one-file.bin, as long as the largest of them.
prepare_chunking() {
  local chunking="$1" dir="$served/$1" options
  options=$(chunking_options "$chunking")
  if [ ! -f "$dir/ready" ]; then
    echo "publishing $(chunking_label "$chunking"): releases 1 and 2" >&2
    rm -rf "$dir" && mkdir -p "$dir"
    # shellcheck disable=SC2086
    bench_publish "$realm/source" "$dir/svc-v1" 1.0.0 $options
    cp -al "$dir/svc-v1" "$dir/svc-v2"
    # shellcheck disable=SC2086
    bench_publish "$realm/source-v2" "$dir/svc-v2" 1.0.1 $options
    chunk_list "$(manifest_of "$dir/svc-v1")" > "$dir/install.list"
    chunk_list "$(manifest_of "$dir/svc-v2")" > "$dir/v2.list"
    awk 'NR == FNR { old[$1] = 1; next } !($1 in old)' "$dir/install.list" "$dir/v2.list" \
      > "$dir/update.list"
    touch "$dir/ready"
  fi
  local kind
  for kind in install update; do
    [ -f "$dir/$kind.bytes" ] || awk '{ s += $2 } END { print s }' "$dir/$kind.list" > "$dir/$kind.bytes"
  done
  local wanted
  wanted=$(cat "$dir/install.bytes")
  if [ "$(stat -c %s "$served/one-file.bin" 2>/dev/null || echo 0)" -lt "$wanted" ]; then
    head -c "$wanted" /dev/urandom > "$served/one-file.bin"
  fi
  if [ "$with_casync" = 1 ] && [ ! -f "$dir/casync/ready" ]; then
    echo "casync make: $(chunking_label "$chunking") average, zstd" >&2
    rm -rf "$dir/casync" && mkdir -p "$dir/casync"
    local v src
    for v in v1 v2; do
      src="$realm/source"
      [ "$v" = v2 ] && src="$realm/source-v2"
      casync make --compression=zstd --digest=sha256 --chunk-size="$(chunking_avg "$chunking")" \
        --store="$dir/casync/default.castr" "$dir/casync/$v.caidx" "$src" >/dev/null
    done
    touch "$dir/casync/ready"
  fi
}

# ---- the emulated line ----------------------------------------------------------------------------
work="$BENCH_DIR/line-run"
ns_server="quorline-$$-server"
ns_client="quorline-$$-client"
server_ip=10.203.0.1 client_ip=10.203.0.2
host=realm.test
buffers_shim="$BUILD/quor_bench_vde_socket_buffers.so"
access="$work/access.log"
wire_pid=""

teardown() {
  set +e
  for ns in "$ns_client" "$ns_server"; do
    [ -e "/run/netns/$ns" ] || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  done
  [ -n "$wire_pid" ] && kill "$wire_pid" 2>/dev/null
  for pid_file in "$work/nginx/nginx.pid" "$work"/switch-*.pid; do
    [ -f "$pid_file" ] && kill "$(cat "$pid_file" 2>/dev/null)" 2>/dev/null
  done
  sleep 0.5
  for ns in "$ns_client" "$ns_server"; do
    if [ -e "/run/netns/$ns" ]; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
      ip netns del "$ns"
    fi
  done
  rm -rf "$work/switch-server" "$work/switch-client" "$work/wire.fifo" "$work/client" \
    "$work/client-v1" "$work/data-v1" "$work/casync-client"
}
trap teardown EXIT
trap 'exit 130' INT TERM

rm -rf "$work" && mkdir -p "$work"
ip netns add "$ns_server"
ip netns add "$ns_client"
in_server() { ip netns exec "$ns_server" "$@"; }
for ns in "$ns_server" "$ns_client"; do
  ip -n "$ns" link set lo up
  # vde's datagram queues (10 packets by default) hold well under a millisecond of 1 Gbit/s.
  ip netns exec "$ns" sysctl -qw net.unix.max_dgram_qlen=8192
done
if [ "$tcp_profile" = cdn ]; then
  in_server sysctl -qw net.ipv4.tcp_wmem="4096 16384 536870912"
fi
for side in server client; do
  ns="$ns_server"
  [ "$side" = client ] && ns="$ns_client"
  ip netns exec "$ns" env LD_PRELOAD="$buffers_shim" vde_switch -t tap0 -s "$work/switch-$side" \
    -d -p "$work/switch-$side.pid" </dev/null >/dev/null 2>&1
done
for _ in $(seq 50); do
  ip -n "$ns_server" link show tap0 >/dev/null 2>&1 && ip -n "$ns_client" link show tap0 >/dev/null 2>&1 &&
    break
  sleep 0.1
done
ip -n "$ns_server" addr add "$server_ip/24" dev tap0
ip -n "$ns_server" link set tap0 up
ip -n "$ns_client" addr add "$client_ip/24" dev tap0
ip -n "$ns_client" link set tap0 up
mkfifo "$work/wire.fifo"

# set_delay <one_way_ms>: wirefilter between the switches with that delay each way. Run in the
# client namespace, so that its sockets get that namespace's datagram queues; its standard input
# is a FIFO it holds open itself, since it ends at the end of its input. wirefilter talks to both
# switches itself (-v): with dpipe and vde_plug, pipes join the three in a ring that a full
# pipe on each side locks for good under load.
set_delay() {
  if [ -n "$wire_pid" ]; then
    kill "$wire_pid" 2>/dev/null
    wait "$wire_pid" 2>/dev/null || true
  fi
  ip netns exec "$ns_client" env LD_PRELOAD="$buffers_shim" wirefilter \
    -v "$work/switch-server:$work/switch-client" -d "$1" 0<>"$work/wire.fifo" \
    >"$work/wirefilter.log" 2>&1 &
  wire_pid=$!
}

# set_rate <mbit> <rtt_ms>: the token bucket on the server's tap.
set_rate() {
  local bytes=$(($1 * 1000000 * $2 / 8000))
  [ "$bytes" -lt 65536 ] && bytes=65536
  in_server tc qdisc replace dev tap0 root tbf rate "${1}mbit" burst "$bytes" limit "$bytes"
}

# ---- TLS: a certificate authority of the run, a certificate for realm.test -----------------------
tls="$work/tls"
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Quor line bench authority" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$host" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf '%s\n' "subjectAltName=DNS:$host" "basicConstraints=CA:FALSE" \
  "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > "$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/server.ext" -out "$tls/server.crt" 2>/dev/null
# What the player's side sees: the system's authorities and the run's (libcurl with OpenSSL reads
# that bundle, as curl-config --ca says), and realm.test at the server's address.
cat /etc/ssl/certs/ca-certificates.crt "$tls/ca.crt" > "$work/ca-certificates.crt"
{ cat /etc/hosts; echo "$server_ip $host"; } > "$work/hosts"

# in_client <command...>: runs the command on the player's side (client_side is the same as a
# prefix, for timeout).
client_side=(ip netns exec "$ns_client" unshare --mount --propagation private /bin/sh -c '
    mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && mount --bind "$2" /etc/hosts &&
      shift 2 && exec "$@"' sh "$work/ca-certificates.crt" "$work/hosts"
  env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY)
in_client() { "${client_side[@]}" "$@"; }

# ---- nginx in the server namespace ----------------------------------------------------------------
nginx_write_conf "$work/nginx" "$access" "
  keepalive_timeout 300s;
  server {
    listen $server_ip:443 ssl http2; server_name $host; root $served;
    ssl_certificate $tls/server.crt; ssl_certificate_key $tls/server.key;
  }
  server { listen $server_ip:80; server_name $host; root $served; }"
in_server nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" </dev/null >/dev/null 2>&1
base_of() { if [ "$1" = h2 ]; then echo "https://$host"; else echo "http://$host"; fi; }
server_label() { if [ "$1" = h2 ]; then echo "HTTPS, HTTP/2"; else echo "HTTP/1.1"; fi; }

# ---- timing ---------------------------------------------------------------------------------------
# timed <command...>: the wall time of the command in seconds, or "failed" (or "stopped" when
# a timeout ended it).
timed() {
  local start end status=0
  start=$(date +%s.%N)
  "$@" >"$work/last.out" 2>"$work/last.err" || status=$?
  end=$(date +%s.%N)
  case "$status" in
    0) echo "$end - $start" | bc -l ;;
    124) echo stopped ;;
    *) echo failed ;;
  esac
}
# fastest <prepare> <command...>: the shortest of $runs timed runs, each after <prepare>.
fastest() {
  local prepare="$1" best="" t
  shift
  for _ in $(seq "$runs"); do
    "$prepare"
    t=$(timed "$@")
    case "$t" in failed | stopped) echo "$t"; return ;; esac
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best="$t"; fi
  done
  echo "$best"
}
nothing() { :; }
is_time() { [[ "$1" =~ ^[0-9.]+$ ]]; }
min_of() {
  if ! is_time "$1"; then echo "$2"; elif ! is_time "$2"; then echo "$1"
  elif [ "$(echo "$1 < $2" | bc -l)" = 1 ]; then echo "$1"; else echo "$2"; fi
}
# fraction <line> <contender> [limit]: the line's time / the contender's; for a contender stopped
# at the limit, less than the line's time / the limit.
fraction() {
  if [ "$2" = stopped ] && is_time "$1"; then printf '< %.2f' "$(ratio "$1" "$3")"
  elif ! is_time "$1" || ! is_time "$2"; then echo "-"
  else printf '%.2f' "$(ratio "$1" "$2")"; fi
}
# secs <time> [limit]
secs() {
  if [ "$1" = stopped ]; then printf '> %d s' "$2"
  elif is_time "$1"; then printf '%.1f s' "$1"
  else echo "$1"; fi
}

# The contenders, on the player's side.
# fetch_file <base> <bytes>: that many bytes of one file.
fetch_file() { in_client curl -sS --fail -r "0-$(($2 - 1))" -o /dev/null "$1/one-file.bin"; }
fetch_parallel() {
  local list="$1" base="$2" config="$work/parallel.conf"
  awk -v base="$base" '{ printf "url = \"%s/chunks/%s/%s.zst\"\noutput = \"/dev/null\"\n", base,
    substr($1, 1, 2), $1 }' "$list" > "$config"
  in_client curl -sS --fail --parallel --parallel-max 32 -K "$config"
}
client="$work/client"
data="$XDG_DATA_HOME/Quor"
fresh_client() { rm -rf "$client" "$data"; sync; }
settled_log() { sleep 0.5; }
run_launcher() {
  in_client /usr/bin/time -v -o "$work/time.txt" "$launcher" --bench-verify "$1" "$client"
}

# first_chunk_rtts <rtt_ms>: from the access log of one run, the time from the end of the first
# release.json to the start of the first chunk request, in round trips.
first_chunk_rtts() {
  awk -v rtt="$1" '
    $1 ~ /\/release\.json$/ && released == "" { released = $3 }
    $1 ~ /\/chunks\// { begun = $3 - $4; if (first == "" || begun < first) first = begun }
    END { if (released == "" || first == "") print "-"
          else printf "%.1f RTT (%d ms)", (first - released) * 1000 / rtt, (first - released) * 1000 }' "$access"
}
chunk_bytes_served() { awk '$1 ~ /\/chunks\// { s += $2 } END { print s + 0 }' "$access"; }
# requests_seen: how many requests of one run came on how many connections, with which protocols.
requests_seen() {
  awk 'NF == 7 { n++; conn[$7] = 1; proto[$6] = 1 } END { c = 0; for (k in conn) c++; p = "";
    for (k in proto) p = p (p == "" ? "" : ", ") k; printf "%d requests on %d connections, %s", n, c, p }' "$access"
}

# ---- the grid -------------------------------------------------------------------------------------
table="$work/table.md"
echo "| line (measured: RTT, rate) | chunks | server | one file's rate | install: the line (one file / x32) | launcher | fraction | first chunk | peak memory / budget | update: the line (one file / x32) | launcher | fraction |" > "$table"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|" >> "$table"
note() { echo "$*" >&2; }
echo "line bench: launcher $launcher; server TCP: $(in_server sysctl -n net.ipv4.tcp_congestion_control)," \
  "tcp_wmem $(in_server sysctl -n net.ipv4.tcp_wmem | tr '\t' ' '); player TCP: tcp_rmem" \
  "$(ip netns exec "$ns_client" sysctl -n net.ipv4.tcp_rmem | tr '\t' ' ')" >&2
started=$(date +%s)

# measure_server <chunking> <server> <rtt> <line_label>: one row of the table.
measure_server() {
  local chunking="$1" server="$2" rtt="$3" line="$4" dir="$served/$1" base t_file t_par t_line
  local bytes t_install rss max_chunk budget first served_bytes t_ufile t_upar t_uline t_update
  base="$(base_of "$server")/$chunking"
  bytes=$(cat "$dir/install.bytes")
  t_file=$(fastest nothing fetch_file "$(base_of "$server")" "$bytes")
  t_par=$(fastest nothing fetch_parallel "$dir/install.list" "$base/svc-v1")
  t_line=$(min_of "$t_file" "$t_par")
  : > "$access"
  t_install=$(fastest fresh_client run_launcher "$base/svc-v1")
  settled_log
  first=$(first_chunk_rtts "$rtt")
  note "  install: $(requests_seen)"
  grep -q 'ok=1' "$work/last.out" || { t_install=failed; note "install failed: $(cat "$work/last.out" "$work/last.err")"; }
  rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
  max_chunk=$(jq '[.files[].chunks[].raw_size] | max' "$(manifest_of "$dir/svc-v1")")
  budget=$(((64 * 1048576 + 16 * max_chunk) / 1024))
  t_ufile=$(fastest nothing fetch_file "$(base_of "$server")" "$(cat "$dir/update.bytes")")
  t_upar=$(fastest nothing fetch_parallel "$dir/update.list" "$base/svc-v2")
  t_uline=$(min_of "$t_ufile" "$t_upar")
  t_update=failed
  if [ "$t_install" != failed ]; then
    # each run of the update starts from release 1 as the install left it
    rm -rf "$work/client-v1" "$work/data-v1"
    if [ "$runs" -gt 1 ]; then cp -a "$client" "$work/client-v1" && cp -a "$data" "$work/data-v1"; fi
    restore_v1() {
      if [ -d "$work/client-v1" ]; then
        rm -rf "$client" "$data"
        cp -a "$work/client-v1" "$client" && cp -a "$work/data-v1" "$data"
      fi
      sync
    }
    : > "$access"
    t_update=$(fastest restore_v1 run_launcher "$base/svc-v2")
    settled_log
    served_bytes=$(chunk_bytes_served)
    rm -rf "$work/client-v1" "$work/data-v1"
    grep -q 'ok=1' "$work/last.out" || { t_update=failed; note "update failed: $(cat "$work/last.out" "$work/last.err")"; }
    diff -rq -x '.quor_*' -x setting.ini "$realm/source-v2" "$client" >/dev/null || { t_update=failed; note "the update did not make release 2"; }
    note "  update: chunk bytes served $served_bytes; new chunks of release 2 $(cat "$dir/update.bytes")"
  fi
  local rate="-"
  [ "$t_file" != failed ] && rate="$(echo "$bytes * 8 / $t_file / 1000000" | bc) Mbit/s"
  local row
  row="| $line | $(chunking_label "$chunking") | $(server_label "$server") | $rate"
  row+=" | $(secs "$t_line") ($(secs "$t_file") / $(secs "$t_par")) | $(secs "$t_install") | $(fraction "$t_line" "$t_install")"
  row+=" | $first | $(printf '%.2f' "$(ratio "${rss:-0}" "$budget")")"
  row+=" | $(secs "$t_uline") ($(secs "$t_ufile") / $(secs "$t_upar")) | $(secs "$t_update") | $(fraction "$t_uline" "$t_update") |"
  echo "$row" | tee -a "$table" >&2
  last_line_install="$t_line" last_line_update="$t_uline"
}

# measure_casync <chunking> <line_label>: casync over HTTP/1.1, against the line of HTTP/1.1. casync
# fetches one chunk at a time, a round trip each: each extraction is stopped after ten times the
# line's time (at least a minute), which bounds the run and still says how far behind it is.
casync_limit() {
  local limit=60
  is_time "$1" && limit=$(echo "$1 * 10 / 1" | bc)
  [ "$limit" -lt 60 ] && limit=60
  echo "$limit"
}
measure_casync() {
  local chunking="$1" line="$2" base t_install t_update out="$work/casync-client" cap_install cap_update
  base="http://$host/$chunking/casync"
  cap_install=$(casync_limit "$h1_line_install")
  cap_update=$(casync_limit "$h1_line_update")
  empty_out() { rm -rf "$out"; sync; }
  extract() {
    timeout "$1" "${client_side[@]}" casync extract --store="$base/default.castr" "$base/$2.caidx" "$out"
  }
  t_install=$(fastest empty_out extract "$cap_install" v1)
  # The update starts from release 1's files, which casync takes as its seed; copied from the
  # source, so that an install stopped at its limit still leaves an update to measure.
  with_v1() { rm -rf "$out"; cp -a "$realm/source" "$out"; sync; }
  t_update=$(fastest with_v1 extract "$cap_update" v2)
  if is_time "$t_update"; then
    diff -rq "$realm/source-v2" "$out" >/dev/null || { t_update=failed; note "casync did not make release 2"; }
  fi
  echo "| $line | $(chunking_label "$chunking") | casync, HTTP/1.1 | | | $(secs "$t_install" "$cap_install") | $(fraction "$h1_line_install" "$t_install" "$cap_install") | | | | $(secs "$t_update" "$cap_update") | $(fraction "$h1_line_update" "$t_update" "$cap_update") |" |
    tee -a "$table" >&2
  rm -rf "$out"
}

for chunking_at in $chunkings; do prepare_chunking "${chunking_at%%@*}"; done
# A launcher or casync that finds the disk full fails its cell; say so before it happens.
free_mib=$(($(df -Pk "$BENCH_DIR" | awk 'NR == 2 { print $4 }') / 1024))
tree_mib=$(($(du -sk "$realm/source" | cut -f1) / 1024))
if [ "$free_mib" -lt $((3 * tree_mib)) ]; then
  note "warning: $free_mib MiB free beside $BENCH_DIR, an install takes $tree_mib MiB"
fi
echo "content { }" > "$served/ping"

# The launcher must check the certificate for real: by the server's address, which the
# certificate does not name, it has to refuse the realm.
set_delay 1
set_rate 1000 2
in_client curl -sS --retry 5 --retry-connrefused --retry-delay 1 -o /dev/null "https://$host/ping"
first_spec="${chunkings%% *}"
fresh_client
if in_client "$launcher" --bench-verify "https://$server_ip/${first_spec%%@*}/svc-v1" "$client" \
    >"$work/last.out" 2>&1; then
  echo "the launcher accepted a certificate for $host at https://$server_ip: not measured" >&2
  exit 1
fi
note "the launcher refuses the certificate at https://$server_ip: $(grep -o 'err=.*' "$work/last.out")"

for rtt in $rtts; do
  set_delay $((rtt / 2))
  for rate in $rates; do
    set_rate "$rate" "$rtt"
    # the first exchange also learns the neighbours' addresses; the second times a connect
    in_client curl -sS --retry 5 --retry-connrefused --retry-delay 1 -o /dev/null "http://$host/ping"
    measured=$(in_client curl -sS -o /dev/null -w '%{time_connect}' "http://$host/ping")
    # The rate the emulation reaches: 128 MiB of one file on a connection that has just carried
    # 64 MiB, past its slow start (a third and two thirds of a shorter file).
    steady_url="http://$host/one-file.bin"
    file_bytes=$(stat -c %s "$served/one-file.bin")
    warm=$((file_bytes / 3 < 67108864 ? file_bytes / 3 : 67108864)) steady_bytes=$((2 * warm))
    steady=$(in_client curl -sS -r "0-$((warm - 1))" -o /dev/null "$steady_url" --next \
      -r "0-$((steady_bytes - 1))" -o /dev/null -w '%{time_total}\n' "$steady_url")
    steady_rate=$(echo "$steady_bytes * 8 / $steady / 1000000" | bc)
    line="$rate Mbit/s, $rtt ms ($(printf '%.1f' "$(echo "$measured * 1000" | bc -l)") ms, $steady_rate Mbit/s)"
    note "== $line"
    for chunking_at in $chunkings; do
      chunking="${chunking_at%%@*}"
      if [ "$chunking_at" != "$chunking" ] && ! [[ ",${chunking_at#*@}," == *",$rtt,"* ]]; then continue; fi
      h1_line_install=failed h1_line_update=failed
      for server in $servers; do
        measure_server "$chunking" "$server" "$rtt" "$line"
        if [ "$server" = h1 ]; then h1_line_install="$last_line_install" h1_line_update="$last_line_update"; fi
      done
      if [ "$with_casync" = 1 ]; then
        if [ "$h1_line_install" = failed ]; then
          dir="$served/$chunking" base="http://$host/$chunking"
          h1_line_install=$(min_of "$(fastest nothing fetch_file "http://$host" "$(cat "$dir/install.bytes")")" \
            "$(fastest nothing fetch_parallel "$dir/install.list" "$base/svc-v1")")
          h1_line_update=$(min_of "$(fastest nothing fetch_file "http://$host" "$(cat "$dir/update.bytes")")" \
            "$(fastest nothing fetch_parallel "$dir/update.list" "$base/svc-v2")")
        fi
        measure_casync "$chunking" "$line"
      fi
    done
  done
done

echo
echo "The line: the faster of one file of the same bytes (curl) and curl with 32 requests in flight"
echo "over the chunk objects, same server and protocol, same run. Fractions: the line's time / the"
echo "contender's. Goals: >= 0.9 over HTTPS with HTTP/2; first chunk <= 3 RTT; memory <= 1."
cat "$table"
echo "whole run: $(( $(date +%s) - started )) s of measuring"
