#!/usr/bin/env bash
# Local comparison: an unchanged installation with a full hash cache against rsync's quick check, -verify against
# sha256sum and against openssl dgst -sha256 on both cores, and peak memory of both, on generated trees. Data lives
# under WORK_DIR, never in the repository.
#
# Usage: bench/bench_compare.sh [BUILD_DIR]        (default: build-bench next to the sources, configured if missing)
# Environment: FILES (20000), DIRS (500), TOTAL_MB (2048), SMALL_FILES (2000, same mean size, for the memory check),
#   RUNS (10), VERIFY_RUNS (3), WORK_DIR (/tmp/tarv-bench-compare; trees are kept and reused between runs),
#   ORDER (sorted: the manifest lists the files sorted by path; shuffled: in a fixed random order, so that
#   consecutive entries rarely share a directory).
# The large tree: FILES=200000 TOTAL_MB=400 bench/bench_compare.sh
set -euo pipefail

source "$(dirname "$0")/lib.sh"

build=${1:-$BENCH_SRC/build-bench}
files=${FILES:-20000}
dirs=${DIRS:-500}
total_mb=${TOTAL_MB:-2048}
small_files=${SMALL_FILES:-2000}
runs=${RUNS:-10}
verify_runs=${VERIFY_RUNS:-3}
work=${WORK_DIR:-/tmp/tarv-bench-compare}
order=${ORDER:-sorted}
case $order in
  sorted) store_suffix= ;;
  shuffled) store_suffix=-shuffled ;;
  *) echo "ORDER must be sorted or shuffled, not $order" >&2; exit 2 ;;
esac

bench_require hyperfine rsync sha256sum openssl xargs python3 cmake ninja /usr/bin/time
bench_build "$build" tests/tarv-update-testkey tests/tarv-test-store bench/bench_compare_tool
updater=$build/tests/tarv-update-testkey  # the updater with the test fixtures' key, which signs the bench store
store_server=$build/tests/tarv-test-store
tool=$build/bench/bench_compare_tool

mkdir -p "$work"
server_pids=()
cleanup() { for p in "${server_pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# prepare NAME FILES BYTES: the tree NAME (game root), its twin for rsync, its file list and its signed store, and
# the store whose manifest has the shuffled order when that is asked for.
prepare() {
  local name=$1 n=$2 bytes=$3 d=$work/$1
  if [ ! -f "$d.ready" ] || [ "$(cat "$d.ready")" != "$n $bytes $dirs" ]; then
    rm -rf "$d" "$d.twin" "$d.store" "$d.store-shuffled" "$d.ready"
    echo "== generating $name: $n files, $bytes bytes, $dirs directories" >&2
    "$tool" gen "$d" "$n" "$dirs" "$bytes"
    "$tool" store "$d" "$d.store"
    cp -a "$d" "$d.twin"
    (cd "$d" && find . -type f -not -path './.tarv-update/*' -print0) >"$d.list"
    echo "$n $bytes $dirs" >"$d.ready"
  fi
  if [ "$order" = shuffled ] && [ ! -d "$d.store-shuffled" ]; then
    rm -rf "$d.store-shuffled.tmp"
    "$tool" store "$d" "$d.store-shuffled.tmp" shuffled
    mv "$d.store-shuffled.tmp" "$d.store-shuffled"
  fi
}

# serve NAME: serves the store of tree NAME in the order asked for on loopback until the script ends; its address
# goes to NAME.url.
serve() {
  local d=$work/$1
  rm -f "$d.url"
  "$store_server" --dir "$d.store$store_suffix" >"$d.url" &
  server_pids+=($!)
  for _ in $(seq 100); do [ -s "$d.url" ] && return; sleep 0.1; done
  echo "store for $1 did not start" >&2
  exit 1
}

peak_kb() { bench_peak "$work/peak" "$@" && cut -d' ' -f1 "$work/peak"; }

total=$((total_mb * 1024 * 1024))
big=$work/tree-$files
# The small tree has the large one's mean file size, which its name carries so that each large tree keeps its own.
small_name=tree-$small_files-$((total / files))
small=$work/$small_name
prepare "tree-$files" "$files" "$total"
prepare "$small_name" "$small_files" $((total / files * small_files))
serve "tree-$files"
serve "$small_name"
url=$(cat "$big.url")
small_url=$(cat "$small.url")

echo "== first runs (fill the hash caches)"
"$updater" -root "$big" -server "$url" -machine >/dev/null
"$updater" -root "$small" -server "$small_url" -machine >/dev/null

load_before=$(bench_load)
echo "== unchanged installation, full hash cache, manifest $order, against rsync -an between two identical trees ($load_before)"
hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/unchanged.json" \
  -n "tarv-update (unchanged)" "$updater -root $big -server $url -machine" \
  -n "rsync -an (quick check)" "rsync -an --exclude=/.tarv-update $big/ $big.twin/" \
  -n "compare only (in process)" "$tool compare $big $big.store$store_suffix"

echo "== -verify (hash everything, page cache warm) against sha256sum, and openssl on both cores, over the same files"
# Eight batches for two openssl processes at a time keep both cores busy to the end despite the spread of sizes.
batch=$(((files + 7) / 8))
hyperfine -N --warmup 1 --runs "$verify_runs" --export-json "$work/verify.json" \
  -n "tarv-update -verify" "$updater -root $big -server $url -machine -verify" \
  -n "sha256sum" "xargs -0 -a $big.list -- sh -c 'cd $big && exec sha256sum \"\$@\"' sh" \
  -n "openssl dgst -sha256 (xargs -P2)" \
  "xargs -0 -a $big.list -P2 -n $batch -- sh -c 'cd $big && exec openssl dgst -sha256 \"\$@\" >/dev/null' sh"

echo "== peak memory"
mem_big=$(peak_kb "$updater" -root "$big" -server "$url" -machine)
mem_big_verify=$(peak_kb "$updater" -root "$big" -server "$url" -machine -verify)
mem_small=$(peak_kb "$updater" -root "$small" -server "$small_url" -machine)
mem_small_verify=$(peak_kb "$updater" -root "$small" -server "$small_url" -machine -verify)
sha_gbs=$("$tool" sha)
manifest_kb=$(($(stat -c %s "$big.store$store_suffix/channels/stable/win.json") / 1024))
small_manifest_kb=$(($(stat -c %s "$small.store$store_suffix/channels/stable/win.json") / 1024))
hashes_kb=$(($(stat -c %s "$big/.tarv-update/hashes.json") / 1024))

python3 - "$work" "$total" "$sha_gbs" "$files" "$small_files" "$mem_big" "$mem_big_verify" "$mem_small" \
  "$mem_small_verify" "$manifest_kb" "$hashes_kb" "$small_manifest_kb" "$load_before" "$order" <<'PY'
import json, os, sys
work, total, sha = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
files, small = sys.argv[4], sys.argv[5]
mb, mbv, ms, msv, man_kb, hash_kb, small_man_kb = (int(x) for x in sys.argv[6:13])
runs = lambda f: {r["command"]: r for r in json.load(open(f"{work}/{f}"))["results"]}
ur, vr = runs("unchanged.json"), runs("verify.json")
u = {k: r["median"] for k, r in ur.items()}
v = {k: r["median"] for k, r in vr.items()}
# CPU time (user + system, means) tells more than wall time when the machine is shared.
cpu = lambda r: r["user"] + r["system"]
upd, rs, cmp_ = u["tarv-update (unchanged)"], u["rsync -an (quick check)"], u["compare only (in process)"]
ver, sums, ossl = v["tarv-update -verify"], v["sha256sum"], v["openssl dgst -sha256 (xargs -P2)"]
cu = lambda k: cpu(ur[k])
cv = lambda k: cpu(vr[k])
# The memory goal: a fixed allowance plus the envelope as the store serves it.
limit_big, limit_small = 32 * 1024 + man_kb, 32 * 1024 + small_man_kb
met = lambda kib, limit: "met" if kib <= limit else "NOT met"
print()
print(f"unchanged, {files} files, manifest {sys.argv[14]}: tarv-update {upd*1000:.0f} ms (peak {mb/1024:.1f} MiB), rsync -an {rs*1000:.0f} ms, "
      f"ratio {upd/rs:.2f} (goal at most 0.5: {met(upd, rs / 2)}; under 1 s: {met(upd, 1)}); "
      f"CPU {cu('tarv-update (unchanged)')*1000:.0f} ms vs {cu('rsync -an (quick check)')*1000:.0f} ms, ratio "
      f"{cu('tarv-update (unchanged)')/cu('rsync -an (quick check)'):.2f}; in-process compare incl. manifest check "
      f"{cmp_*1000:.0f} ms")
print(f"-verify, {total/2**20:.0f} MiB: tarv-update {ver:.2f} s ({total/ver/1e9:.2f} GB/s, peak {mbv/1024:.1f} MiB), "
      f"sha256sum {sums:.2f} s ({sums/ver:.2f}x ours), openssl -sha256 on two cores {ossl:.2f} s; "
      f"ratio to the two-core floor {ver/ossl:.2f} (goal at most 1.2: {met(ver, ossl * 1.2)}); CPU "
      f"{cv('tarv-update -verify'):.2f} s vs sha256sum {cv('sha256sum'):.2f} s, openssl {cv('openssl dgst -sha256 (xargs -P2)'):.2f} s")
print(f"single-core libgcrypt SHA-256 here: {sha:.2f} GB/s")
print(f"peak RSS: {files} files {mb/1024:.1f} MiB, with -verify {mbv/1024:.1f} MiB, envelope {man_kb/1024:.1f} MiB "
      f"(goal {limit_big/1024:.1f} MiB: {met(max(mb, mbv), limit_big)}); {small} files {ms/1024:.1f} MiB, with -verify "
      f"{msv/1024:.1f} MiB, envelope {small_man_kb/1024:.1f} MiB (goal {limit_small/1024:.1f} MiB: "
      f"{met(max(ms, msv), limit_small)})")
print(f"{sys.argv[13]} before, load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())} on {os.cpu_count()} CPUs")
print(f"manifest {man_kb} KiB and hash cache {hash_kb} KiB at {files} files")
PY
