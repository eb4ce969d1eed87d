#!/usr/bin/env bash
# One large raw object served by nginx on loopback:
#   fresh install of it     against curl of it into a file, then sync (the updater flushes what it installs)
#   -verify of the result   against sha256sum of the installed file
# and, for each of ours, its peak memory and the bytes it passed through read and write calls on files (libcurl
# receives with recv, which they do not count): an install that neither copies the object nor reads it back
# writes it once and reads none of it, as curl does.
#
# Usage: bench/bench_bigobject.sh [BUILD_DIR]   (default: build-bench next to the sources, configured if missing)
# Environment: OBJECT_MB (1024), RUNS (3), WORK_DIR (/tmp/tarv-bench-bigobject-OBJECT_MB; the object and its store
#   are kept between runs, the installations are deleted at the end).
# The 4 GiB object (needs 12 GiB free under /tmp): OBJECT_MB=4096 bench/bench_bigobject.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=${1:-$BENCH_SRC/build-bench}
object_mb=${OBJECT_MB:-1024}
runs=${RUNS:-3}
work=${WORK_DIR:-/tmp/tarv-bench-bigobject-$object_mb}

bench_require nginx curl hyperfine sha256sum sync python3 cmake ninja /usr/bin/time
bench_build "$build" tests/tarv-update-testkey bench/bench_compare_tool
updater=$build/tests/tarv-update-testkey # trusts the test fixtures' key, with which the manifest is signed
tool=$build/bench/bench_compare_tool
source "$BENCH_SRC/scripts/lib/nginx.sh"

bytes=$((object_mb * 1024 * 1024))
src=$work/src     # the build: one file
store=$work/store # its signed manifest, and the file hard-linked as its raw object
root=$work/root   # the installation under test
out=$work/curl.out
mkdir -p "$work"
chmod 755 "$work"
if [ "$(cat "$work/params" 2>/dev/null)" != "$bytes" ]; then
  rm -rf "$src" "$store" "$work/params"
  echo "== generating one file of $object_mb MiB and its store in $work"
  "$tool" gen "$src" 1 1 "$bytes"
  "$tool" store "$src" "$store" objects
  echo "$bytes" >"$work/params"
fi
chmod -R a+rX "$store" "$src"
rel=$(cd "$src" && find . -type f -printf '%P\n')
object=$(cd "$store" && find objects -type f)

cleanup() {
  nginx_stop
  rm -rf "$root" "$out"
}
trap cleanup EXIT
nginx_start "$store"
results=$work/results
mkdir -p "$results"
install="$updater -root $root -server $NGINX_URL -channel stable -machine"

load_before=$(bench_load)
echo "== fresh install of one $object_mb MiB raw object against curl + sync ($runs runs each; $load_before)"
# Each run starts with nothing dirty in the page cache, so that no run flushes the one before it.
hyperfine -N --runs "$runs" --export-json "$results/fresh.json" \
  --prepare "sh -c 'rm -rf $root && sync'" -n "tarv-update (fresh)" "$install" \
  --prepare "sh -c 'rm -f $out && sync'" -n "curl + sync" "sh -c 'curl -s --fail -o $out $NGINX_URL/$object && sync'"
echo "$load_before / after: $(bench_load)" >"$results/fresh.load"
rm -rf "$root" "$out"
sync
bench_peak "$results/fresh.peak" $install
cmp -s "$src/$rel" "$root/$rel" || { echo "the installed file differs from the build's" >&2; exit 1; }
sync
bench_peak "$results/curl.peak" sh -c "curl -s --fail -o $out $NGINX_URL/$object && sync"
rm -f "$out"

load_before=$(bench_load)
echo "== -verify of the installation against sha256sum of the file ($runs runs each; $load_before)"
hyperfine -N --warmup 1 --runs "$runs" --export-json "$results/verify.json" \
  -n "tarv-update -verify" "$install -verify" -n "sha256sum" "sha256sum $root/$rel"
echo "$load_before / after: $(bench_load)" >"$results/verify.load"
bench_peak "$results/verify.peak" $install -verify
bench_peak "$results/sha256sum.peak" sha256sum "$root/$rel"

python3 - "$results" "$bytes" "$store/channels/stable/win.json" <<'PY'
import json, os, sys
res, size, envelope = sys.argv[1], int(sys.argv[2]), os.path.getsize(sys.argv[3])
mib = 1 << 20
def runs(name):
    return {r["command"]: r for r in json.load(open(f"{res}/{name}.json"))["results"]}
def peak(name):
    kib, rchar, wchar = (int(x) for x in open(f"{res}/{name}.peak").read().split())
    return kib, rchar / size, wchar / size
def load(name):
    return open(f"{res}/{name}.load").read().strip()
cpu = lambda r: r["user"] + r["system"]
limit = 32 * mib + envelope
print()
print(f"== results: one raw object of {size/mib:.0f} MiB (hyperfine medians; ratios within the same run)")
for phase, ours, peer, peer_peak in (("fresh", "tarv-update (fresh)", "curl + sync", "curl"),
                                     ("verify", "tarv-update -verify", "sha256sum", "sha256sum")):
    r = runs(phase)
    t, p = r[ours]["median"], r[peer]["median"]
    kib, rd, wr = peak(phase)
    pkib, prd, pwr = peak(peer_peak)
    memory = "met" if kib * 1024 <= limit else "NOT met"
    print(f"{ours}: {t:.2f} s ({size/mib/t:.0f} MiB/s), {peer} {p:.2f} s, ratio {t/p:.2f}; CPU {cpu(r[ours]):.2f} s vs "
          f"{cpu(r[peer]):.2f} s; peak {kib/1024:.1f} MiB (goal {limit/mib:.1f} MiB: {memory}), peer {pkib/1024:.1f} MiB")
    print(f"  file bytes through read/write calls, in object sizes: ours read {rd:.2f}, wrote {wr:.2f}; "
          f"{peer} read {prd:.2f}, wrote {pwr:.2f}  [{load(phase)}]")
PY
