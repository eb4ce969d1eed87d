#!/usr/bin/env bash
# Local comparison: an unchanged installation with a full hash cache against rsync's quick check, -verify against
# sha256sum, and peak memory of both, on generated trees. Data lives under WORK_DIR, never in the repository.
#
# Usage: bench/bench_compare.sh [BUILD_DIR]        (default: build-bench next to the sources, configured if missing)
# Environment: FILES (20000), DIRS (500), TOTAL_MB (2048), SMALL_FILES (2000, same mean size, for the memory check),
#   RUNS (10), VERIFY_RUNS (3), WORK_DIR (/tmp/tarv-bench-compare; trees are kept and reused between runs).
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

bench_require hyperfine rsync sha256sum python3 cmake ninja /usr/bin/time
bench_build "$build" tests/tarv-update-testkey tests/tarv-test-store bench/bench_compare_tool
updater=$build/tests/tarv-update-testkey  # the updater with the test fixtures' key, which signs the bench store
store_server=$build/tests/tarv-test-store
tool=$build/bench/bench_compare_tool

mkdir -p "$work"
server_pids=()
cleanup() { for p in "${server_pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# prepare NAME FILES BYTES: the tree NAME (game root), its twin for rsync, its file list and its signed store.
prepare() {
  local name=$1 n=$2 bytes=$3 d=$work/$1
  if [ ! -f "$d.ready" ] || [ "$(cat "$d.ready")" != "$n $bytes $dirs" ]; then
    rm -rf "$d" "$d.twin" "$d.store" "$d.ready"
    echo "== generating $name: $n files, $bytes bytes, $dirs directories" >&2
    "$tool" gen "$d" "$n" "$dirs" "$bytes"
    "$tool" store "$d" "$d.store"
    cp -a "$d" "$d.twin"
    (cd "$d" && find . -type f -not -path './.tarv-update/*' -print0) >"$d.list"
    echo "$n $bytes $dirs" >"$d.ready"
  fi
}

# serve NAME: serves the store of tree NAME on loopback until the script ends; its address goes to NAME.url.
serve() {
  local d=$work/$1
  rm -f "$d.url"
  "$store_server" --dir "$d.store" >"$d.url" &
  server_pids+=($!)
  for _ in $(seq 100); do [ -s "$d.url" ] && return; sleep 0.1; done
  echo "store for $1 did not start" >&2
  exit 1
}

peak_kb() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }

total=$((total_mb * 1024 * 1024))
big=$work/tree-$files
small=$work/tree-$small_files
prepare "tree-$files" "$files" "$total"
prepare "tree-$small_files" "$small_files" $((total / files * small_files))
serve "tree-$files"
serve "tree-$small_files"
url=$(cat "$big.url")
small_url=$(cat "$small.url")

echo "== first runs (fill the hash caches)"
"$updater" -root "$big" -server "$url" -machine >/dev/null
"$updater" -root "$small" -server "$small_url" -machine >/dev/null

echo "== unchanged installation, full hash cache, against rsync -an between two identical trees"
hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/unchanged.json" \
  -n "tarv-update (unchanged)" "$updater -root $big -server $url -machine" \
  -n "rsync -an (quick check)" "rsync -an --exclude=/.tarv-update $big/ $big.twin/" \
  -n "compare only (in process)" "$tool compare $big $big.store"

echo "== -verify (hash everything, page cache warm) against sha256sum over the same files"
hyperfine -N --warmup 1 --runs "$verify_runs" --export-json "$work/verify.json" \
  -n "tarv-update -verify" "$updater -root $big -server $url -machine -verify" \
  -n "sha256sum" "xargs -0 -a $big.list -- sh -c 'cd $big && exec sha256sum \"\$@\"' sh"

echo "== peak memory"
mem_big=$(peak_kb "$updater" -root "$big" -server "$url" -machine)
mem_big_verify=$(peak_kb "$updater" -root "$big" -server "$url" -machine -verify)
mem_small=$(peak_kb "$updater" -root "$small" -server "$small_url" -machine)
mem_small_verify=$(peak_kb "$updater" -root "$small" -server "$small_url" -machine -verify)
sha_gbs=$("$tool" sha)
manifest_kb=$(($(stat -c %s "$big.store/channels/stable/win.json") / 1024))
hashes_kb=$(($(stat -c %s "$big/.tarv-update/hashes.json") / 1024))

python3 - "$work" "$total" "$sha_gbs" "$files" "$small_files" "$mem_big" "$mem_big_verify" "$mem_small" \
  "$mem_small_verify" "$manifest_kb" "$hashes_kb" <<'PY'
import json, os, sys
work, total, sha = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
files, small = sys.argv[4], sys.argv[5]
mb, mbv, ms, msv, man_kb, hash_kb = (int(x) for x in sys.argv[6:12])
runs = lambda f: {r["command"]: r for r in json.load(open(f"{work}/{f}"))["results"]}
ur, vr = runs("unchanged.json"), runs("verify.json")
u = {k: r["median"] for k, r in ur.items()}
v = {k: r["median"] for k, r in vr.items()}
# CPU time (user + system, means) tells more than wall time when the machine is shared.
cpu = lambda r: r["user"] + r["system"]
upd, rs, cmp_ = u["tarv-update (unchanged)"], u["rsync -an (quick check)"], u["compare only (in process)"]
ver, sums = v["tarv-update -verify"], v["sha256sum"]
print()
print(f"unchanged, {files} files: tarv-update {upd*1000:.0f} ms, rsync -an {rs*1000:.0f} ms, "
      f"ratio {upd/rs:.2f} (goal <= 0.5); in-process compare incl. manifest check {cmp_*1000:.0f} ms")
print(f"-verify: {total/ver/1e9:.2f} GB/s ({ver:.2f} s), sha256sum {total/sums/1e9:.2f} GB/s ({sums:.2f} s), "
      f"{sums/ver:.1f}x faster (goal >= 3x)")
print(f"CPU time (user+system): unchanged {cpu(ur['tarv-update (unchanged)'])*1000:.0f} ms vs rsync "
      f"{cpu(ur['rsync -an (quick check)'])*1000:.0f} ms (ratio "
      f"{cpu(ur['tarv-update (unchanged)'])/cpu(ur['rsync -an (quick check)']):.2f}); -verify "
      f"{cpu(vr['tarv-update -verify']):.2f} s = {total/cpu(vr['tarv-update -verify'])/1e9:.2f} GB/s vs sha256sum "
      f"{cpu(vr['sha256sum']):.2f} s ({cpu(vr['sha256sum'])/cpu(vr['tarv-update -verify']):.1f}x)")
print(f"single-core libgcrypt SHA-256 here: {sha:.2f} GB/s; -verify is within {sha/(total/ver/1e9):.2f}x of it (goal <= 1.3x)")
print(f"peak RSS: {files} files {mb/1024:.1f} MiB, with -verify {mbv/1024:.1f} MiB; "
      f"{small} files {ms/1024:.1f} MiB, with -verify {msv/1024:.1f} MiB (goal < 64 MiB)")
print(f"load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
print(f"manifest {man_kb} KiB and hash cache {hash_kb} KiB at {files} files")
PY
