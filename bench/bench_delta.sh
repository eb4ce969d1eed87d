#!/usr/bin/env bash
# Changes inside one big file: build 1 holds one file of mixed pieces (3/4 incompressible, 1/4 text), published
# with a chunk index (tarv-make-store, threshold 4 MiB), installed from nginx on loopback; then for each change
# build 2 is published and the update measured:
#   ours (index)     the updater rebuilding the file from its installed copy by range requests
#   ours (whole)     the same build 2 published without the index: today's whole-object update
#   ours (2 cores)   ours (index) under taskset -c 0,1
#   whole (2 cores)  ours (whole) under taskset -c 0,1
#   rsync            the new tree from an rsync daemon on loopback, defaults (-r only), into a copy of build 1
#   zsync            zsyncmake of the new file served by the same nginx, the old file as seed
#   casync           casync make (64 KiB average chunks) into a chunk store served by nginx, the old file as seed
# Bytes are what nginx sent (sum of $body_bytes_sent in its log) or, for rsync, "Total bytes received" of --stats.
# A peer whose tool is missing prints "skipped".
# Line-rate mode (RATE set): nginx limits every response to RATE (limit_rate, per request; build 1 is still
# installed at full speed), and only ours (index) and ours (whole) are measured; the goal is ours at most a tenth
# of the whole-object update's time.
#
# Usage: bench/bench_delta.sh [BUILD_DIR]      (default: build-bench next to the sources, configured if missing)
# Environment: SIZE_MB (1024; 256 for a quick run), RUNS (3; medians are quoted), ONLY (changes to run, any of
#   "overwrite insert scattered moved everywhere"; all by default), WORK_DIR (/tmp/tarv-bench-delta-SIZE_MB;
#   builds and stores are kept and reused), RATE (unset: full speed; e.g. 3m for 3 MiB/s per request, nginx's
#   limit_rate syntax), RUNS_WHOLE (runs of ours (whole) in line-rate mode, where one takes minutes; 1).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=${1:-$BENCH_SRC/build-bench}
size_mb=${SIZE_MB:-1024}
runs=${RUNS:-3}
only=${ONLY:-overwrite insert scattered moved everywhere}
work=${WORK_DIR:-/tmp/tarv-bench-delta-$size_mb}
threshold=$((4 << 20))
rate=${RATE:-}
runs_whole=$runs
[ -z "$rate" ] || runs_whole=${RUNS_WHOLE:-1}

bench_require nginx python3 cmake ninja cmp taskset /usr/bin/time
bench_build "$build" tests/tarv-make-store tests/tarv-update-testkey
make_store=$build/tests/tarv-make-store # signs with the test fixtures' key
updater=$build/tests/tarv-update-testkey # trusts that key
source "$BENCH_SRC/scripts/lib/nginx.sh"

have() { command -v "$1" >/dev/null; }
peers=()
have rsync && peers+=(rsync)
have zsync && have zsyncmake && peers+=(zsync)
have casync && peers+=(casync)
[ -z "$rate" ] || peers=() # the line rate compares our two updates only

mkdir -p "$work"
chmod 755 "$work"
www=$work/www        # what nginx serves: idx/ and whole/ (our stores), zs/ and ca/ (the peers' files)
base=$work/g1        # build 1
root=$work/root      # the installation under test
saved=$work/saved    # the installation at build 1, put back before every run
out=$work/out        # the peers' output
results=$work/results${rate:+-rate-$rate}
file=data/big.pak

# gen SIZE DIR: the build 1 file. mutate CHANGE SRC_DIR DST_DIR: build 2 for a change; prints the new path.
py_tool() {
  python3 - "$@" <<'PY'
import os, random, sys
piece = 256 << 10
# Random bytes mapped onto letters, spaces and line ends in rough English proportions: compresses like text.
alphabet = (b"eeeeeeeeetttttttaaaaaaooooooiiiiiinnnnnnsssssshhhhhrrrrrddddlllluuuccmmwwffggyyppbbvk" + b" " * 18 + b"\n\n,.")
table = bytes(alphabet[i % len(alphabet)] for i in range(256))
def text(rng, n): return rng.randbytes(n).translate(table)
def mixed(rng, n):
    parts, left = [], n
    while left > 0:
        k = min(piece, left)
        parts.append(text(rng, k) if rng.random() < 0.25 else rng.randbytes(k))
        left -= k
    return b"".join(parts)
cmd = sys.argv[1]
if cmd == "gen":
    size, d = int(sys.argv[2]), sys.argv[3]
    os.makedirs(f"{d}/data", exist_ok=True)
    open(f"{d}/data/big.pak", "wb").write(mixed(random.Random(1), size))
    sys.exit()
change, src, dst = sys.argv[2:5]
old = bytearray(open(f"{src}/data/big.pak", "rb").read())
rng, n, mib = random.Random(change), len(old), 1 << 20
def overwrite(at, k): old[at:at + k] = mixed(rng, k)
path = "data/big.pak"
if change == "overwrite":
    overwrite(n // 2, mib)
elif change == "insert":
    old[n // 10:n // 10] = mixed(rng, mib)
elif change == "scattered":
    for i in range(16):
        overwrite(n * i // 16 + rng.randrange(n // 32), 64 << 10)
elif change == "moved":
    overwrite(n * 3 // 10, mib)
    path = "moved/big-renamed.pak"
elif change == "everywhere":
    # 64 bytes in every 32 KiB: about every chunk of 64 KiB average differs.
    for at in range(0, n - 32768, 32768):
        j = at + rng.randrange(32704)
        old[j:j + 64] = rng.randbytes(64)
else:
    sys.exit(f"unknown change {change}")
os.makedirs(os.path.dirname(f"{dst}/{path}"), exist_ok=True)
open(f"{dst}/{path}", "wb").write(old)
print(path)
PY
}

params="$size_mb 1"
if [ "$(cat "$work/params" 2>/dev/null)" != "$params" ]; then
  rm -rf "$www" "$base" "$work"/g2-* "$work/params"
  echo "== generating one file of $size_mb MiB in $base"
  py_tool gen $((size_mb << 20)) "$base"
  "$make_store" --from "$base" --store "$www/idx" --build 1 --channel stable --chunk-threshold $threshold
  echo "$params" >"$work/params"
fi
mkdir -p "$www" "$results"
for change in $only; do
  g2=$work/g2-$change
  if [ ! -f "$g2.path" ]; then
    echo "== build 2: $change"
    rm -rf "$g2" "$www/zs/$change" "$www/ca/$change"
    py_tool mutate "$change" "$base" "$g2" >"$g2.path.tmp"
    "$make_store" --from "$g2" --store "$www/idx" --build 2 --channel "$change" --chunk-threshold $threshold
    "$make_store" --from "$g2" --store "$www/whole" --build 2 --channel "$change" --chunk-threshold 0
    mv "$g2.path.tmp" "$g2.path"
  fi
  new=$(cat "$g2.path")
  if [[ " ${peers[*]} " == *" zsync "* ]] && [ ! -f "$www/zs/$change/big.pak.zsync" ]; then
    mkdir -p "$www/zs/$change"
    ln -f "$g2/$new" "$www/zs/$change/big.pak"
    (cd "$www/zs/$change" && zsyncmake -o big.pak.zsync.tmp -u big.pak big.pak && mv big.pak.zsync.tmp big.pak.zsync)
  fi
  if [[ " ${peers[*]} " == *" casync "* ]] && [ ! -f "$www/ca/$change/done" ]; then
    mkdir -p "$www/ca/$change"
    casync make --chunk-size=65536 --store="$www/ca/$change/store.castr" "$www/ca/$change/big.caibx" "$g2/$new"
    touch "$www/ca/$change/done"
  fi
done
chmod -R a+rX "$www" "$work"

rsyncd_pid=
cleanup() {
  nginx_stop
  [ -z "$rsyncd_pid" ] || kill "$rsyncd_pid" 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT
nginx_start "$www"
if [[ " ${peers[*]} " == *" rsync "* ]]; then
  rsync_port=$(nginx_free_port)
  {
    echo "use chroot = no"
    echo "pid file = $work/rsyncd.pid"
    echo "log file = $work/rsyncd.log"
    for change in $only; do printf '[%s]\n  path = %s\n  read only = yes\n' "$change" "$work/g2-$change"; done
  } >"$work/rsyncd.conf"
  rm -f "$work/rsyncd.pid"
  rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" --config="$work/rsyncd.conf" &
  rsyncd_pid=$!
  for _ in $(seq 50); do [ -s "$work/rsyncd.pid" ] && break; sleep 0.1; done
fi

# The installation at build 1.
rm -rf "$root" "$saved"
"$updater" -root "$root" -server "$NGINX_URL/idx" -channel stable -machine >/dev/null
cmp "$base/$file" "$root/$file" || { echo "build 1 did not install" >&2; exit 1; }
cp -a "$root" "$saved"
if [ -n "$rate" ]; then
  nginx_stop
  NGINX_SERVER_EXTRA="limit_rate $rate;" nginx_start "$www"
fi
access_log=$NGINX_PREFIX/logs/access.log
restore() { rm -rf "$root" && cp -a "$saved" "$root"; }
peer_prepare() { rm -rf "$out" && mkdir -p "$out"; }

# measure CHANGE TOOL N PREPARE COMMAND...: N runs; each appends "seconds peak_kib bytes requests" to the
# tool's result file. Bytes and requests from nginx's log, or from rsync's --stats.
measure() {
  local change=$1 tool=$2 n=$3 prepare=$4 r bytes reqs
  shift 4
  local res=$results/$change.$tool
  : >"$res"
  for r in $(seq "$n"); do
    $prepare
    : >"$access_log"
    /usr/bin/time -f "%e %M" -o "$res.time" "$@" >"$res.stdout" 2>"$res.stderr" ||
      { echo "$tool failed on $change:" >&2; cat "$res.stderr" >&2; exit 1; }
    if [ "$tool" = rsync ]; then
      bytes=$(awk -F': ' '/^Total bytes received/ {gsub(",", "", $2); print $2}' "$res.stdout")
      reqs=1
    else
      bytes=$(awk '{s += $10} END {print s + 0}' "$access_log")
      reqs=$(wc -l <"$access_log")
    fi
    echo "$(tail -n 1 "$res.time") $bytes $reqs" >>"$res"
    check_$tool "$change"
  done
}
check_ours() {
  local new
  new=$(cat "$work/g2-$1.path")
  cmp "$work/g2-$1/$new" "$root/$new" || { echo "FAILED: our update of '$1' does not equal build 2" >&2; exit 1; }
  if [ "$new" != "$file" ] && [ -e "$root/$file" ]; then
    echo "FAILED: our update of '$1' kept the dropped $file" >&2
    exit 1
  fi
}
check_whole() { check_ours "$@"; }
check_ours2() { check_ours "$@"; }
check_whole2() { check_ours "$@"; }
check_rsync() { cmp -s "$work/g2-$1/$(cat "$work/g2-$1.path")" "$out/tree/$(cat "$work/g2-$1.path")"; }
check_zsync() { cmp -s "$work/g2-$1/$(cat "$work/g2-$1.path")" "$out/big.pak"; }
check_casync() { cmp -s "$work/g2-$1/$(cat "$work/g2-$1.path")" "$out/big.pak"; }
rsync_prepare() { peer_prepare && cp -a "$base" "$out/tree"; }

update=("$updater" -root "$root" -machine)
two_cores=(taskset -c 0,1)

echo "== $runs runs of each tool per change${rate:+, $runs_whole of ours (whole), at limit_rate $rate} ($(bench_load))"
for change in $only; do
  echo "-- $change"
  rm -f "$results/$change".*
  measure "$change" ours "$runs" restore "${update[@]}" -server "$NGINX_URL/idx" -channel "$change"
  measure "$change" whole "$runs_whole" restore "${update[@]}" -server "$NGINX_URL/whole" -channel "$change"
  [ -z "$rate" ] || continue
  measure "$change" ours2 "$runs" restore "${two_cores[@]}" "${update[@]}" -server "$NGINX_URL/idx" -channel "$change"
  measure "$change" whole2 "$runs" restore "${two_cores[@]}" "${update[@]}" -server "$NGINX_URL/whole" -channel "$change"
  for peer in "${peers[@]}"; do
    case $peer in
      rsync) measure "$change" rsync "$runs" rsync_prepare \
        rsync -r --stats "rsync://127.0.0.1:$rsync_port/$change/" "$out/tree/" ;;
      zsync) measure "$change" zsync "$runs" peer_prepare \
        zsync -q -i "$base/$file" -o "$out/big.pak" "$NGINX_URL/zs/$change/big.pak.zsync" ;;
      casync) measure "$change" casync "$runs" peer_prepare \
        casync extract --store="$NGINX_URL/ca/$change/store.castr" --seed="$base/$file" \
        "$NGINX_URL/ca/$change/big.caibx" "$out/big.pak" ;;
    esac
  done
done
echo "load after: $(bench_load)"

python3 - "$results" "$size_mb" "$runs" "$runs_whole" "$rate" "$only" <<'PY'
import os, statistics, sys
res, size_mb, runs, runs_whole, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
only = sys.argv[6].split()
mib = 1 << 20
def rows(change, tool):
    p = f"{res}/{change}.{tool}"
    if not os.path.exists(p):
        return None
    vals = [tuple(float(x) for x in line.split()) for line in open(p) if line.strip()]
    return [statistics.median(col) for col in zip(*vals)]  # seconds, peak KiB, bytes, requests
tools = [("ours", "ours (index)"), ("whole", "ours (whole)")]
if not rate:
    tools += [("ours2", "ours (2 cores)"), ("whole2", "whole (2 cores)"),
              ("rsync", "rsync"), ("zsync", "zsync"), ("casync", "casync")]
print()
print(f"== results: one file of {size_mb} MiB, medians of {runs} runs"
      + (f" ({runs_whole} of ours (whole)), at limit_rate {rate} per request" if rate else "") + "; bytes as served")
print(f"{'change':<11} {'tool':<15} {'bytes':>14} {'MiB':>8} {'requests':>8} {'seconds':>8} {'peak MiB':>8}  ratios")
for change in only:
    ours, whole = rows(change, "ours"), rows(change, "whole")
    for tool, label in tools:
        r = rows(change, tool)
        if r is None:
            print(f"{change:<11} {label:<15} {'skipped':>14}")
            continue
        s, kib, b, q = r
        if tool == "ours":
            note = f"bytes ours / whole {b / whole[2]:.3f}; time ours / whole {s / whole[0]:.2f}"
        elif tool == "ours2":
            note = f"2 cores: ours / whole {s / rows(change, 'whole2')[0]:.2f}"
        elif tool in ("whole", "whole2"):
            note = ""
        else:
            note = f"bytes ours / {tool} {ours[2] / b:.2f}; time ours / {tool} {ours[0] / s:.2f}"
        print(f"{change:<11} {label:<15} {int(b):>14,} {b / mib:>8.2f} {int(q):>8} {s:>8.2f} {kib / 1024:>8.1f}  {note}")
PY
