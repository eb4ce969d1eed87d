#!/usr/bin/env bash
# Many players at once against one store: N updaters, each with an installation of its own, run together against
# one nginx on loopback serving a tarv-publish store, all on an unchanged installation (first without a kept
# envelope for their address, as after a change of server, then again), then all updating to a build that changed
# 5 % of the files. From nginx's access log ($connection, $bytes_sent) it reports, per run, the store's requests,
# bytes and connections, and judges them:
#   first run       one request (the manifest, sent whole) on one connection
#   unchanged run   the same, answered 304 from the validators kept by the first: under 1 KB
#   update run      the manifest and each changed object once, the objects' bodies exactly their stored sizes,
#                   at most 4 connections (the updater's 4 download workers, one connection each, reused)
# The runs' median and worst wall time are printed, not judged: on 2 cores 50 processes share the machine.
# Each updater reaches the store under a path of its own (/uN/...), which nginx maps onto the same store, so the
# log tells the runs apart.
#
# Usage: bench/bench_load.sh [BUILD_DIR]      (default: build-bench next to the sources, configured if missing)
# Environment: UPDATERS (20; at most 50), FILES (200), TOTAL_MB (20), CHANGE_EVERY (20: every 20th file, 5 %),
#   RUN_TIMEOUT (120: seconds one updater run may take), WORK_DIR (/tmp/tarv-bench-load).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=${1:-$BENCH_SRC/build-bench}
updaters=${UPDATERS:-20}
files=${FILES:-200}
total_mb=${TOTAL_MB:-20}
every=${CHANGE_EVERY:-20}
run_timeout=${RUN_TIMEOUT:-120}
work=${WORK_DIR:-/tmp/tarv-bench-load}
workers=4 # the updater's parallel downloads
if [ "$updaters" -lt 1 ] || [ "$updaters" -gt 50 ]; then
  echo "UPDATERS must be from 1 to 50" >&2
  exit 2
fi

bench_require nginx curl python3 cmake ninja timeout /usr/bin/time
bench_build "$build" tarv-publish tests/tarv-update-testkey bench/bench_store_tool
publish=$build/tarv-publish
updater=$build/tests/tarv-update-testkey # trusts the test fixtures' key, with which the store is signed
tool=$build/bench/bench_store_tool

rm -rf "$work"
mkdir -p "$work"
chmod 755 "$work"
base=$work/build1
next=$work/build2
store=$work/store
key=$work/bench.key
# The private key of the test fixtures (seed bytes 7i+1), in tarv-publish's key file format.
python3 -c 'import base64; print("# tarv-publish bench key\n" + base64.b64encode(bytes(i * 7 + 1 for i in range(32))).decode())' >"$key"
chmod 600 "$key"

echo "== generating $files files, $total_mb MiB; build 2 changes every ${every}th file"
"$tool" gen "$base" "$files" $((total_mb * 1024 * 1024))
cp -al "$base" "$next"
"$tool" mutate "$next" "$every"
"$publish" build --game "$base" --store "$store" --channel stable --build 1 --key "$key" --created bench 2>&1 | tail -n 1
chmod -R a+rX "$store"

# nginx as a store is served: ETag on, gzip for the manifests, no-cache on channels/; every /uN/ prefix is the store.
nginx_dir=$work/nginx
mkdir -p "$nginx_dir/logs"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$nginx_dir/nginx.conf" <<EOF
worker_processes 2;
user $(id -un);
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/logs/error.log warn;
events { worker_connections 1024; }
http {
  log_format load '\$connection \$request_uri \$status \$bytes_sent \$body_bytes_sent';
  access_log $nginx_dir/logs/access.log load;
  client_body_temp_path $nginx_dir/body;
  proxy_temp_path $nginx_dir/proxy;
  fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi;
  scgi_temp_path $nginx_dir/scgi;
  sendfile on;
  etag on;
  gzip on;
  gzip_types application/json;
  types { application/json json; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $store;
    rewrite ^/u[0-9]+(/.*)\$ \$1;
    location /channels/ { add_header Cache-Control no-cache; }
    location /objects/ { add_header Cache-Control "public, max-age=31536000, immutable"; }
  }
}
EOF
access_log=$nginx_dir/logs/access.log
cleanup() {
  [ -s "$nginx_dir/nginx.pid" ] && kill "$(cat "$nginx_dir/nginx.pid")" 2>/dev/null || true
}
trap cleanup EXIT
nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/logs/error.log"
url=http://127.0.0.1:$port
for _ in $(seq 50); do curl -fsS -o /dev/null "$url/u0/channels/stable/win.json" 2>/dev/null && break; sleep 0.1; done

# One installation of build 1, copied with its times (the hash cache still vouches for every file) for each updater.
timeout "$run_timeout" "$updater" -root "$work/root0" -server "$url/u0" -channel stable -machine >/dev/null
for ((i = 1; i <= updaters; i++)); do cp -a "$work/root0" "$work/root$i"; done

# round NAME WANT_BUILD: all updaters at once; each run's status, time and last line in WORK/NAME/i.
round() {
  local name=$1 want=$2 i
  mkdir -p "$work/$name"
  : >"$access_log"
  echo "== $name: $updaters updaters at once ($(bench_load))"
  for ((i = 1; i <= updaters; i++)); do
    (
      status=0
      /usr/bin/time -f %e -o "$work/$name/$i.time" timeout "$run_timeout" \
        "$updater" -root "$work/root$i" -server "$url/u$i" -channel stable -machine >"$work/$name/$i.out" 2>&1 ||
        status=$?
      echo "$status" >"$work/$name/$i.status"
    ) &
  done
  wait
  for ((i = 1; i <= updaters; i++)); do
    if [ "$(cat "$work/$name/$i.status")" != 0 ] || [ "$(tail -n 1 "$work/$name/$i.out")" != "OK $want" ]; then
      echo "updater $i failed in the $name round (status $(cat "$work/$name/$i.status")):" >&2
      tail -n 5 "$work/$name/$i.out" >&2
      exit 1
    fi
  done
  # Every request is logged before the next round clears the log.
  sleep 0.5
  cp "$access_log" "$work/$name/access.log"
}

round first 1
round unchanged 1
echo "== publishing build 2"
"$publish" build --game "$next" --store "$store" --channel stable --build 2 --key "$key" --created bench 2>&1 | tail -n 1
chmod -R a+rX "$store"
round update 2

python3 - "$work" "$store" "$updaters" "$workers" <<'PY'
import json, re, statistics, sys
work, store, n, workers = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

def manifest(build):
    env = json.load(open(f"{store}/channels/stable/builds/win/{build}.json"))
    return json.loads(env["payload"])["files"]
old = {f["p"]: f["sha"] for f in manifest(1)}
changed = {f["sha"]: f["z"] for f in manifest(2) if old.get(f["p"]) != f["sha"]}

def runs(name):
    per = {i: {"req": 0, "bytes": 0, "objects": {}, "conns": set(), "bad": [], "status": set()}
           for i in range(1, n + 1)}
    for line in open(f"{work}/{name}/access.log"):
        conn, uri, status, sent, body = line.split()
        m = re.match(r"^/u(\d+)(/.*)$", uri)
        if not m or int(m.group(1)) not in per:
            continue
        r = per[int(m.group(1))]
        r["req"] += 1
        r["bytes"] += int(sent)
        r["conns"].add(conn)
        r["status"].add(status)
        path = m.group(2)
        if status not in ("200", "206", "304"):
            r["bad"].append(f"{status} {path}")
        if path.startswith("/objects/"):
            sha = path.rsplit("/", 1)[1]
            r["objects"][sha] = r["objects"].get(sha, 0) + int(body)
    times = [float(open(f"{work}/{name}/{i}.time").read().split()[-1]) for i in range(1, n + 1)]
    return per, times

failures = 0
def judge(what, ok, detail=""):
    global failures
    if not ok:
        failures += 1
    print(f"  {'ok  ' if ok else 'FAIL'} {what}{': ' + detail if detail and not ok else ''}")

print()
print(f"== results: {n} updaters at once, {len(old)} files; build 2 changed {len(changed)} objects "
      f"({sum(changed.values()):,} bytes stored)")
for name in ("first", "unchanged", "update"):
    per, times = runs(name)
    reqs = [r["req"] for r in per.values()]
    sent = [r["bytes"] for r in per.values()]
    conns = [len(r["conns"]) for r in per.values()]
    print(f"{name}: per run requests {min(reqs)}-{max(reqs)}, bytes sent {min(sent):,}-{max(sent):,}, "
          f"connections {min(conns)}-{max(conns)} ({sum(reqs)} requests, {sum(sent):,} bytes, "
          f"{sum(conns)} connections in all); time median {statistics.median(times):.2f} s, worst {max(times):.2f} s")
    judge("every request answered", all(not r["bad"] for r in per.values()),
          "; ".join(b for r in per.values() for b in r["bad"][:3]))
    if name != "update":
        judge("one request per run, the manifest", all(r["req"] == 1 and not r["objects"] for r in per.values()),
              f"requests {sorted(set(reqs))}")
        judge("one connection per run", all(c == 1 for c in conns), f"connections {sorted(set(conns))}")
    if name == "unchanged":
        judge("answered 304, under 1 KB per run", all(r["status"] == {"304"} for r in per.values()) and
              max(sent) < 1024, f"bytes {max(sent)}")
    if name == "update":
        judge("the manifest and each changed object once per run",
              all(r["req"] == 1 + len(changed) and set(r["objects"]) == set(changed) for r in per.values()),
              f"requests {sorted(set(reqs))}, want {1 + len(changed)}")
        judge("object bodies are exactly their stored sizes", all(r["objects"] == changed for r in per.values()))
        judge(f"at most {workers} connections per run, reused", all(c <= workers for c in conns) and
              all(r["req"] > len(r["conns"]) for r in per.values()), f"connections {sorted(set(conns))}")
if failures:
    print(f"{failures} check(s) failed")
    sys.exit(1)
PY
