#!/usr/bin/env bash
# Bytes on the wire of a run on an unchanged installation: the manifest asked for with the kept envelope's
# validators (conditional, answered 304) against the plain request (kept envelope removed), with and without gzip
# for application/json, counted from nginx's $bytes_sent; then the time of such runs on a store limited to a
# player's line rate (nginx limit_rate), conditional against plain with gzip. nginx serves a generated store on
# loopback.
#
# Usage: bench/bench_wire.sh [BUILD_DIR]      (default: build-bench next to the sources, configured if missing)
# Environment: SIZES (number of files per case, "20000 200000"), MEAN_BYTES (64: the files' content hardly
#   matters here), RATE (2m: nginx limit_rate), RUNS (3 timed runs each), WORK_DIR (/tmp/tarv-bench-wire; the
#   generated builds, stores and installations are kept and reused between runs).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=${1:-$BENCH_SRC/build-bench}
sizes=${SIZES:-20000 200000}
mean=${MEAN_BYTES:-64}
rate=${RATE:-2m}
runs=${RUNS:-3}
work=${WORK_DIR:-/tmp/tarv-bench-wire}

bench_require nginx hyperfine python3 cmake ninja
bench_build "$build" tarv-publish tests/tarv-update-testkey bench/bench_store_tool
publish=$build/tarv-publish
updater=$build/tests/tarv-update-testkey # trusts the test fixtures' key, with which the stores are signed
tool=$build/bench/bench_store_tool

mkdir -p "$work"
chmod 755 "$work"
key=$work/bench.key
# The private key of the test fixtures (seed bytes 7i+1), in tarv-publish's key file format.
python3 -c 'import base64; print("# tarv-publish bench key\n" + base64.b64encode(bytes(i * 7 + 1 for i in range(32))).decode())' >"$key"
chmod 600 "$key"

# One nginx, three servers on the same stores: plain, gzip for JSON, and gzip for JSON at the line rate.
nginx_dir=$(mktemp -d /tmp/tarv-bench-nginx.XXXXXX)
chmod 755 "$nginx_dir"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port_plain=$(free_port)
port_gzip=$(free_port)
port_slow=$(free_port)
mkdir -p "$nginx_dir/tmp"
cat >"$nginx_dir/nginx.conf" <<EOF
worker_processes 1;
user $(id -un);
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 256; }
http {
  log_format wire '\$server_port \$status \$bytes_sent \$uri';
  access_log $nginx_dir/access.log wire;
  client_body_temp_path $nginx_dir/tmp/body;
  proxy_temp_path $nginx_dir/tmp/proxy;
  fastcgi_temp_path $nginx_dir/tmp/fastcgi;
  uwsgi_temp_path $nginx_dir/tmp/uwsgi;
  scgi_temp_path $nginx_dir/tmp/scgi;
  sendfile on;
  types { application/json json; }
  default_type application/octet-stream;
  root $work;
  server { listen 127.0.0.1:$port_plain; location ~ /channels/ { add_header Cache-Control no-cache; } }
  server {
    listen 127.0.0.1:$port_gzip;
    gzip on;
    gzip_types application/json;
    location ~ /channels/ { add_header Cache-Control no-cache; }
  }
  server {
    listen 127.0.0.1:$port_slow;
    gzip on;
    gzip_types application/json;
    limit_rate $rate;
    location ~ /channels/ { add_header Cache-Control no-cache; }
  }
}
EOF
cleanup() {
  if [ -f "$nginx_dir/nginx.pid" ]; then
    kill "$(cat "$nginx_dir/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 50); do [ -f "$nginx_dir/nginx.pid" ] || break; sleep 0.1; done
  fi
  rm -rf "$nginx_dir"
}
trap cleanup EXIT
nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log"
for _ in $(seq 50); do [ -s "$nginx_dir/nginx.pid" ] && break; sleep 0.1; done
log=$nginx_dir/access.log

results=$work/results
rm -rf "$results"
mkdir -p "$results"

# sent PORT: the bytes nginx sent on that port since the log was last emptied, and the statuses, as "BYTES S1,S2".
sent() {
  sleep 0.2 # nginx writes the log line once the response is out; the client may be done a moment earlier
  awk -v p="$1" '$1 == p { b += $3; s = s (s == "" ? "" : ",") $2 } END { printf "%d %s\n", b, s }' "$log"
}
# once NAME PORT [plain]: one unchanged run against the server on PORT, its bytes in results/NAME.bytes.
once() {
  [ "${3:-}" != plain ] || rm -f "$root/.tarv-update/envelope"
  : >"$log"
  out=$("$updater" -root "$root" -server "http://127.0.0.1:$2/s$files" -machine)
  [ "$(tail -n 1 <<<"$out")" = "OK 1" ] || { echo "$1: the run ended with: $(tail -n 1 <<<"$out")" >&2; exit 1; }
  sent "$2" >"$results/$1.bytes"
}

for files in $sizes; do
  case=$work/$files
  game=$case/game
  store=$work/s$files # under the servers' root
  root=$case/root
  if [ "$(cat "$case/params" 2>/dev/null)" != "$files $mean" ]; then
    rm -rf "$case" "$store"
    mkdir -p "$case"
    echo "== generating $files files of about $mean bytes, publishing, installing"
    "$tool" gen "$game" "$files" $((files * mean))
    "$publish" build --game "$game" --store "$store" --channel stable --build 1 --key "$key" --created bench \
      >"$case/publish.log" 2>&1 || { cat "$case/publish.log" >&2; exit 1; }
    cp -al "$game" "$root"
    "$updater" -root "$root" -server "http://127.0.0.1:$port_plain/s$files" -machine >/dev/null
    echo "$files $mean" >"$case/params"
  fi
  chmod -R a+rX "$store"
  echo "== $files files: manifest $(stat -c %s "$store/channels/stable/win.json") bytes; load $(bench_load)"

  # Bytes: each kind of run once. A plain run keeps the envelope for its server's address, which the conditional
  # run after it then asks with.
  once "$files-plain" "$port_plain" plain
  once "$files-cond" "$port_plain"
  once "$files-plain-gzip" "$port_gzip" plain
  once "$files-cond-gzip" "$port_gzip"

  # Time at the line rate: the conditional run against the plain one, both with gzip.
  once "$files-warm" "$port_slow" plain
  hyperfine -N --runs "$runs" --export-json "$results/$files-time.json" \
    --prepare true -n conditional "$updater -root $root -server http://127.0.0.1:$port_slow/s$files -machine" \
    --prepare "rm -f $root/.tarv-update/envelope" -n plain \
    "$updater -root $root -server http://127.0.0.1:$port_slow/s$files -machine" >"$results/$files-time.txt"
  echo "load after: $(bench_load)" >"$results/$files-time.load"
  # The last timed run was a plain one: it left the envelope kept again for the next time.
done

python3 - "$results" "$rate" $sizes <<'PY'
import json, sys
res, rate, sizes = sys.argv[1], sys.argv[2], sys.argv[3:]
def sent(name):
    b, statuses = open(f"{res}/{name}.bytes").read().split()
    return int(b), statuses
print()
print("== bytes nginx sent for one run on an unchanged installation ($bytes_sent: headers and body)")
for n in sizes:
    pb, ps = sent(f"{n}-plain")
    gb, gs = sent(f"{n}-plain-gzip")
    cb, cs = sent(f"{n}-cond")
    zb, zs = sent(f"{n}-cond-gzip")
    for name, s, want in (("plain", ps, "200"), ("plain gzip", gs, "200"), ("conditional", cs, "304"),
                          ("conditional gzip", zs, "304")):
        if s != want:
            sys.exit(f"{n} files, {name}: nginx answered {s}, expected {want}")
    print(f"{int(n):>7} files: conditional {cb} B (gzip on: {zb} B; goal under 1024 B), "
          f"plain {pb} B, plain with gzip {gb} B; ratio conditional/plain-gzip {zb / gb:.5f}")
print()
print(f"== time of a run on an unchanged installation at limit_rate {rate}, gzip on (hyperfine medians)")
for n in sizes:
    r = {x["command"]: x for x in json.load(open(f"{res}/{n}-time.json"))["results"]}
    c, p = r["conditional"]["median"], r["plain"]["median"]
    load = open(f"{res}/{n}-time.load").read().strip()
    print(f"{int(n):>7} files: conditional {c:.2f} s, plain {p:.2f} s, ratio {c / p:.2f}, "
          f"saved {p - c:.2f} s a run ({load})")
PY
