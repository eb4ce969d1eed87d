#!/usr/bin/env bash
# Download phase against curl: a generated store served by nginx on loopback, timed side by side with hyperfine.
#
# Usage: bench/bench_download.sh [BUILD_DIR]
# Environment: OBJECTS (2000), TOTAL_MB (1024), RUNS (5), STORE_DIR (kept between runs; regenerated when the
# parameters change), WORK_DIR (scratch space for the downloads, default a fresh temporary directory).
set -euo pipefail

source "$(dirname "$0")/lib.sh"

build=${1:-$BENCH_SRC/build-bench}
objects=${OBJECTS:-2000}
total_mb=${TOTAL_MB:-1024}
runs=${RUNS:-5}
store=${STORE_DIR:-/tmp/tarv-bench-store-$objects-$total_mb}

bench_require nginx curl hyperfine python3 cmake ninja /usr/bin/time
bench_build "$build" bench_download
driver=$build/bench/bench_download

# The store: half text-like content stored as gzip, half random bytes stored raw; sizes spread
# log-uniformly over about 1:256 and scaled so that the content adds up to TOTAL_MB exactly.
if [ ! -f "$store/manifest.json" ]; then
  echo "== generating $objects objects, $total_mb MiB of content, in $store"
  rm -rf "$store"
  mkdir -p "$store/objects"
  python3 - "$store" "$objects" "$total_mb" <<'PY'
import gzip, hashlib, json, math, os, random, sys

store, n, total_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20240601)
half = total_mb * 1024 * 1024 // 2

def sizes(count, total):
    w = [math.exp(rng.random() * math.log(256)) for _ in range(count)]
    s = sum(w)
    out = [max(1, int(x * total / s)) for x in w]
    out[-1] += total - sum(out)
    return out

# A pool of text made of words with a skewed frequency, so that gzip gets a realistic 3-4x.
letters = "abcdefghijklmnopqrstuvwxyz"
vocab = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 10))) for _ in range(20000)]
weights = [1.0 / (i + 1) for i in range(len(vocab))]
words = rng.choices(vocab, weights, k=6_000_000)
lines, line = [], []
for i, wd in enumerate(words):
    line.append(wd)
    if len(line) >= rng.randint(6, 14):
        lines.append(" ".join(line))
        line = []
pool = ("\n".join(lines) + "\n").encode()
pool = pool + pool

files = []
def put(name, content, stored, enc):
    sha = hashlib.sha256(content).hexdigest()
    d = os.path.join(store, "objects", sha[:2])
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, sha), "wb") as f:
        f.write(stored)
    files.append({"p": name, "size": len(content), "sha": sha, "z": len(stored), "enc": enc})

text_sizes = sizes(n // 2, half)
raw_sizes = sizes(n - n // 2, half)
plen = len(pool) // 2
for i, size in enumerate(text_sizes):
    off = rng.randrange(plen)
    content = pool[off:off + size]
    while len(content) < size:
        content += pool[:size - len(content)]
    # A per-object header keeps equal slices from sharing a SHA-256.
    content = (b"object %d\n" % i + content)[:size]
    put("text/%04d.txt" % i, content, gzip.compress(content, compresslevel=6, mtime=0), "gz")
for i, size in enumerate(raw_sizes):
    content = os.urandom(size)
    put("data/%04d.bin" % i, content, content, "raw")

m = {"format": 1, "product": "bench", "channel": "stable", "platform": "win", "build": 1, "files": files}
with open(os.path.join(store, "manifest.json"), "w") as f:
    json.dump(m, f)
stored = sum(x["z"] for x in files)
print("   content %.1f MiB, stored %.1f MiB" % (sum(x["size"] for x in files) / 2**20, stored / 2**20))
PY
fi

work=${WORK_DIR:-$(mktemp -d /tmp/tarv-bench-work.XXXXXX)}
mkdir -p "$work"
nginx_dir=$(mktemp -d /tmp/tarv-bench-nginx.XXXXXX)
# nginx workers may run as another user: they need to reach the store.
chmod 755 "$nginx_dir" "$store"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$nginx_dir/tmp"
cat >"$nginx_dir/nginx.conf" <<EOF
worker_processes 2;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $nginx_dir/tmp/body;
  proxy_temp_path $nginx_dir/tmp/proxy;
  fastcgi_temp_path $nginx_dir/tmp/fastcgi;
  uwsgi_temp_path $nginx_dir/tmp/uwsgi;
  scgi_temp_path $nginx_dir/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $store;
  }
}
EOF

cleanup() {
  if [ -f "$nginx_dir/nginx.pid" ]; then
    kill "$(cat "$nginx_dir/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 50); do [ -f "$nginx_dir/nginx.pid" ] || break; sleep 0.1; done
  fi
  rm -rf "$nginx_dir"
  [ -n "${WORK_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf"
server=http://127.0.0.1:$port
for _ in $(seq 50); do curl -fsS -o /dev/null "$server/manifest.json" 2>/dev/null && break; sleep 0.1; done

# The same objects for curl, written to files without decoding.
python3 - "$store/manifest.json" "$server" "$work/curl-out" >"$work/urls.txt" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
for f in m["files"]:
    s = f["sha"]
    print('url = "%s/objects/%s/%s"' % (sys.argv[2], s[:2], s))
    print('output = "%s/%s"' % (sys.argv[3], s))
PY

updater_cmd="$driver $server $store/manifest.json $work/root"
curl_cmd="curl -s --fail -Z --parallel-max 4 -K $work/urls.txt"
prepare="rm -rf $work/root $work/curl-out && mkdir -p $work/root $work/curl-out"

echo "== timing ($runs runs each, one warm-up)"
hyperfine --warmup 1 --runs "$runs" --prepare "$prepare" \
  -n updater "$updater_cmd" -n curl "$curl_cmd" --export-json "$work/hyperfine.json"

echo "== peak memory"
eval "$prepare"
/usr/bin/time -v $updater_cmd 2>"$work/time-updater.txt" >/dev/null
# The objects really arrived, and nothing else is left in the objects directory.
got=$(find "$work/root/.tarv-update/objects" -type f | wc -l)
want=$(python3 -c 'import json,sys; print(len({f["sha"] for f in json.load(open(sys.argv[1]))["files"]}))' "$store/manifest.json")
[ "$got" = "$want" ] || { echo "objects directory holds $got files, expected $want" >&2; exit 1; }
eval "$prepare"
/usr/bin/time -v $curl_cmd 2>"$work/time-curl.txt" >/dev/null

python3 - "$work" "$store/manifest.json" <<'PY'
import json, os, re, sys
w = sys.argv[1]
manifest = os.path.getsize(sys.argv[2])
res = {r["command"]: r for r in json.load(open(w + "/hyperfine.json"))["results"]}
def rss(name):
    t = open("%s/time-%s.txt" % (w, name)).read()
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", t).group(1)) / 1024
u, c = res["updater"]["median"], res["curl"]["median"]
print("updater median %.2f s, curl median %.2f s, ratio %.2fx (goal at most 1.5x)" % (u, c, u / c))
# The goal allows a fixed 32 MiB plus the manifest (served unsigned here, so its payload stands for the envelope).
limit = 32 + manifest / 2**20
print("peak memory: updater %.1f MiB (goal %.1f MiB = 32 + manifest %.1f MiB: %s), curl %.1f MiB"
      % (rss("updater"), limit, manifest / 2**20, "met" if rss("updater") <= limit else "NOT met", rss("curl")))
PY
