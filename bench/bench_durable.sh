#!/usr/bin/env bash
# What durability costs end to end: a fresh install by the current updater (every object, staged file and state
# file flushed, swap journal) against the updater of an older revision that flushed nothing, in the same run:
#   old            the old updater's fresh install
#   old + sync     the same followed by one sync(1): the least any durable scheme pays
#   new            the current updater's fresh install
# each on a store served by nginx on loopback at full speed, and again on a store limited to a player's line rate
# (nginx limit_rate). Goals: new at most 1.10x (old + sync) at full speed, and at most
# 1.10x old at the line rate. Every run starts from an empty game directory with nothing dirty in the page cache
# (rm -rf, then sync, outside the timing); the variants take turns within each round so that drift in the
# machine's load falls on all of them alike. Medians of wall time; CPU is user + system, medians as well.
#
# Usage: bench/bench_durable.sh [BUILD_DIR]      (default: build-bench next to the sources, configured if missing)
# Environment:
#   OLD_REV (2621b64)      revision of the updater before flushing; built once in a scratch git worktree under
#                          WORK_DIR, which is unregistered again; the binary is kept in WORK_DIR for later runs
#   FILES, TOTAL_MB (2000, 1024)          the large case: files of the build, MiB of content (half compressible)
#   SMALL_FILES, SMALL_MB (20000, 256)    the many-small-files case, where per-file flushes cost most (0 skips it)
#   RATE (4m)              nginx limit_rate for the line-rate rounds (0 skips them): 4 MB/s per download, and with
#                          the updater's 4 connections 16 MB/s, a 130 Mbit/s line, common among players
#   LINE_FILES, LINE_MB (32, 512)   the line-rate case: few large objects. nginx limits each request, and lets
#                          every response send one second's worth at once: an object smaller than that is never
#                          slowed, so the large and small cases would run at full speed under limit_rate
#   RATE_CASES ("line")    which cases run at the line rate (any of "line large small")
#   RUNS (3), RATE_RUNS (3)   rounds at full speed and at the line rate
#   DROP_CACHES (0)        1: also drop the page cache before every run (needs a writable /proc/sys/vm/drop_caches;
#                          off by default: the store is another machine's cache, the game directory starts empty,
#                          and on a shared machine it slows everyone else)
#   SYSCALLS (1)           1: one untimed run of each updater under strace -c, counting its flush calls
#   WORK_DIR (/tmp/tarv-bench-durable)    builds, stores and the old binary, kept between runs
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=${1:-$BENCH_SRC/build-bench}
old_rev=${OLD_REV:-2621b64}
files=${FILES:-2000}
total_mb=${TOTAL_MB:-1024}
small_files=${SMALL_FILES:-20000}
small_mb=${SMALL_MB:-256}
rate=${RATE:-4m}
rate_cases=${RATE_CASES:-line}
line_files=${LINE_FILES:-32}
line_mb=${LINE_MB:-512}
runs=${RUNS:-3}
rate_runs=${RATE_RUNS:-3}
drop=${DROP_CACHES:-0}
syscalls=${SYSCALLS:-1}
work=${WORK_DIR:-/tmp/tarv-bench-durable}

bench_require nginx curl git python3 cmake ninja sync /usr/bin/time
[ "$syscalls" != 1 ] || bench_require strace
if [ "$drop" = 1 ] && ! (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
  echo "DROP_CACHES=1 but the page cache cannot be dropped here" >&2
  exit 1
fi
bench_build "$build" tarv-publish tests/tarv-update-testkey bench/bench_store_tool
publish=$build/tarv-publish
new=$build/tests/tarv-update-testkey # trusts the test fixtures' key, with which the stores are signed
tool=$build/bench/bench_store_tool
mkdir -p "$work"
chmod 755 "$work"

# The old updater, built from OLD_REV in a detached worktree outside the repository.
old_sha=$(git -C "$BENCH_SRC" rev-parse --verify "$old_rev^{commit}")
old=$work/old-${old_sha:0:12}/tarv-update-testkey
if [ ! -x "$old" ]; then
  src=$work/old-src
  echo "== building the updater of ${old_sha:0:12} in $src"
  git -C "$BENCH_SRC" worktree remove --force "$src" 2>/dev/null || rm -rf "$src"
  git -C "$BENCH_SRC" worktree prune
  git -C "$BENCH_SRC" worktree add --detach "$src" "$old_sha" >/dev/null
  trap 'git -C "$BENCH_SRC" worktree remove --force "$src" 2>/dev/null || true' EXIT
  cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$src/build" tests/tarv-update-testkey | tail -n 1
  mkdir -p "$(dirname "$old")"
  cp "$src/build/tests/tarv-update-testkey" "$old"
  git -C "$BENCH_SRC" worktree remove --force "$src"
  trap - EXIT
fi

# The private key of the test fixtures (seed bytes 7i+1), in tarv-publish's key file format.
key=$work/bench.key
python3 -c 'import base64; print("# tarv-publish bench key\n" + base64.b64encode(bytes(i * 7 + 1 for i in range(32))).decode())' >"$key"
chmod 600 "$key"

# make_case NAME FILES MIB: a generated build in WORK_DIR/NAME/build, published to WORK_DIR/NAME/store.
make_case() {
  local dir=$work/$1 params="$2 $3"
  if [ "$(cat "$dir/params" 2>/dev/null)" != "$params" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "== generating $1: $2 files, $3 MiB, half compressible"
    "$tool" gen "$dir/build" "$2" $(($3 * 1024 * 1024))
    "$publish" build --game "$dir/build" --store "$dir/store" --channel stable --build 1 --key "$key" \
      --created bench >"$dir/publish.log" 2>&1 || { cat "$dir/publish.log" >&2; exit 1; }
    tail -n 1 "$dir/publish.log"
    echo "$params" >"$dir/params"
  fi
  chmod 755 "$dir"
  chmod -R a+rX "$dir/store"
}
cases="large"
make_case large "$files" "$total_mb"
if [ "$small_files" != 0 ]; then
  make_case small "$small_files" "$small_mb"
  cases="large small"
fi
# Installed in the line-rate rounds only.
[ "$rate" = 0 ] || [[ " $rate_cases " != *" line "* ]] || make_case line "$line_files" "$line_mb"

# nginx on loopback: one server at full speed, one limited per connection; both serve every case's store.
nginx_dir=$(mktemp -d /tmp/tarv-bench-durable-nginx.XXXXXX)
chmod 755 "$nginx_dir"
port_full=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
port_rate=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$nginx_dir/nginx.conf" <<EOF
worker_processes 2;
user $(id -un);
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $nginx_dir/body;
  proxy_temp_path $nginx_dir/proxy;
  fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi;
  scgi_temp_path $nginx_dir/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port_full; root $work; }
  server { listen 127.0.0.1:$port_rate; root $work; limit_rate $rate; }
}
EOF
root=$work/root
results=$work/results
cleanup() {
  [ -s "$nginx_dir/nginx.pid" ] && kill "$(cat "$nginx_dir/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$nginx_dir" "$root"
}
trap cleanup EXIT
nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log"
for _ in $(seq 50); do curl -fsS -o /dev/null "http://127.0.0.1:$port_full/large/store/channels/stable/win.json" \
  2>/dev/null && break; sleep 0.1; done
rm -rf "$results"
mkdir -p "$results"

# fresh: nothing of the installation left, and nothing dirty in the page cache, before every run.
fresh() {
  rm -rf "$root"
  sync
  [ "$drop" != 1 ] || echo 3 >/proc/sys/vm/drop_caches
}

# one VARIANT URL OUT: one timed fresh install; appends "wall user system maxrss_kib" to OUT.
one() {
  local variant=$1 url=$2 out=$3 bin=$new
  [ "$variant" = new ] || bin=$old
  local cmd="$bin -root $root -server $url -channel stable -machine"
  [ "$variant" != old+sync ] || cmd="sh -c '$cmd && sync'"
  fresh
  if ! eval "/usr/bin/time -f '%e %U %S %M' -o $results/time.txt $cmd" >"$results/last.out" 2>&1; then
    echo "$variant failed on $url:" >&2
    cat "$results/last.out" >&2
    exit 1
  fi
  cat "$results/time.txt" >>"$out"
}

# check NAME URL: one untimed install by each updater, compared with the build it installs.
check() {
  local bin
  for bin in "$old" "$new"; do
    fresh
    "$bin" -root "$root" -server "$2" -channel stable -machine >/dev/null
    diff -rq --exclude=.tarv-update "$work/$1/build" "$root" >/dev/null ||
      { echo "$bin did not install the build of $1" >&2; exit 1; }
  done
}

# round CASE SPEED URL ROUNDS: ROUNDS rounds of the three variants, the order rotated each round.
rounds() {
  local name=$1 speed=$2 url=$3 n=$4 r v
  local tag=$name-$speed variants=(old old+sync new)
  echo "== $name at $speed: $n rounds of old, old + sync, new ($(bench_load))"
  echo "$(bench_load)" >"$results/$tag.load"
  for ((r = 0; r < n; r++)); do
    for v in "${variants[@]:r%3}" "${variants[@]:0:r%3}"; do
      one "$v" "$url" "$results/$tag.$v"
    done
  done
  echo "$(bench_load)" >>"$results/$tag.load"
}

# flushes NAME URL: flush calls of one untimed install by each updater, counted by strace.
flushes() {
  local bin which
  for which in old new; do
    bin=$new
    [ $which = new ] || bin=$old
    fresh
    strace -f --seccomp-bpf -c -o "$results/$1.strace.$which" -e trace=fsync,fdatasync,sync,syncfs,sync_file_range \
      "$bin" -root "$root" -server "$2" -channel stable -machine >/dev/null
  done
}

for name in $cases; do
  full=http://127.0.0.1:$port_full/$name/store
  check "$name" "$full"
  rounds "$name" full "$full" "$runs"
  [ "$syscalls" != 1 ] || flushes "$name" "$full"
done
if [ "$rate" != 0 ]; then
  for name in $rate_cases; do
    [[ " $cases line " == *" $name "* ]] || continue
    [ "$name" != line ] || check line "http://127.0.0.1:$port_full/line/store"
    rounds "$name" "rate" "http://127.0.0.1:$port_rate/$name/store" "$rate_runs"
  done
fi

python3 - "$results" "$rate" "$files" "$total_mb" "$small_files" "$small_mb" "${old_sha:0:12}" "$line_files" "$line_mb" <<'PY'
import os, re, statistics, sys
res, rate = sys.argv[1], sys.argv[2]
sizes = {"large": (sys.argv[3], sys.argv[4]), "small": (sys.argv[5], sys.argv[6]), "line": (sys.argv[8], sys.argv[9])}
old_rev = sys.argv[7]
def runs(tag, v):
    with open(f"{res}/{tag}.{v}") as f:
        return [[float(x) for x in line.split()] for line in f if line.strip()]
def med(rows, col):
    return statistics.median(r[col] for r in rows)
def flush_calls(name, which):
    p = f"{res}/{name}.strace.{which}"
    if not os.path.exists(p):
        return None
    calls = {}
    for line in open(p):
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
        if m and m.group(2) != "total":
            calls[m.group(2)] = int(m.group(1))
    return ", ".join(f"{k} {v}" for k, v in sorted(calls.items())) or "none"
print()
print(f"== results: fresh install, old = {old_rev}, new = this build (medians; ratios within the same run)")
for tag in sorted({f.rsplit(".", 1)[0] for f in os.listdir(res) if f.endswith(".load")}):
    name, speed = tag.split("-")
    o, s, n = runs(tag, "old"), runs(tag, "old+sync"), runs(tag, "new")
    wall = {k: med(v, 0) for k, v in (("old", o), ("sync", s), ("new", n))}
    cpu = {k: statistics.median(r[1] + r[2] for r in v) for k, v in (("old", o), ("sync", s), ("new", n))}
    load = " / after: ".join(open(f"{res}/{tag}.load").read().split("\n")[:2])
    f, mb = sizes[name]
    where = "full speed" if speed == "full" else f"limit_rate {rate} per request"
    print(f"{name} ({f} files, {mb} MiB), {where}, {len(n)} rounds [{load}]:")
    # The kernel's flusher threads write old's data back on nobody's account; new's own flushes submit the writes
    # from its threads, so part of its extra CPU is that writeback moved, not work added.
    print(f"  old {wall['old']:.2f} s (CPU {cpu['old']:.2f} s), old + sync {wall['sync']:.2f} s "
          f"(CPU {cpu['sync']:.2f} s), new {wall['new']:.2f} s (CPU {cpu['new']:.2f} s)")
    if speed == "full":
        print(f"  new / (old + sync) {wall['new'] / wall['sync']:.3f} (goal at most 1.10); "
              f"new / old {wall['new'] / wall['old']:.3f}; CPU new / old {cpu['new'] / cpu['old']:.3f}")
        counts = "" if flush_calls(name, "new") is None else \
            f"; flush calls: old {flush_calls(name, 'old')}; new {flush_calls(name, 'new')}"
        print(f"  peak memory old {med(o, 3) / 1024:.1f} MiB, new {med(n, 3) / 1024:.1f} MiB{counts}")
    else:
        print(f"  new / old {wall['new'] / wall['old']:.3f} (goal at most 1.10); "
              f"new / (old + sync) {wall['new'] / wall['sync']:.3f}")
PY
