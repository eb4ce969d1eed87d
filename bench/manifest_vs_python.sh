#!/usr/bin/env bash
# verifyEnvelope + validate of a 50,000-entry manifest against python3's json.loads of the same payload,
# side by side: in-process timings (Google Benchmark and python's own timer), then whole processes
# under hyperfine, and the peak memory of our verifying process next to the envelope's size.
# Usage: bench/manifest_vs_python.sh [BUILD_DIR]   (default: build-bench next to the sources, configured if missing)
# Environment: ENTRIES (50000).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=${1:-$BENCH_SRC/build-bench}
entries=${ENTRIES:-50000}
bench_require hyperfine python3 cmake ninja /usr/bin/time
bench_build "$build" bench/bench_manifest
bin=$build/bench/bench_manifest
[ -x "$bin" ] || { echo "no $bin: configure with libbenchmark-dev installed and build bench_manifest" >&2; exit 1; }

work=$(mktemp -d /tmp/tarv-bench-manifest.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
"$bin" --write "$work/envelope.json" "$entries"
key=$(cat "$work/envelope.json.key")
size=$(wc -c <"$work/envelope.json")

echo "== in process, one core: CPU time per call, median of 9 ($(bench_load)) =="
ours_ms=$("$bin" --benchmark_filter='^BM_VerifyEnvelopeAndValidate/' --benchmark_repetitions=9 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '/_median"?,/ { print $4 }')  # cpu_time, in ms
py_ms=$(python3 - "$work/envelope.json.payload" <<'PY'
import json, statistics, sys, time
data = open(sys.argv[1], "rb").read()
runs = []
for _ in range(9):
    t = time.process_time()
    json.loads(data)
    runs.append(time.process_time() - t)
print(statistics.median(runs) * 1000)
PY
)
bench_peak "$work/peak" "$bin" --verify "$work/envelope.json" "$key"
peak_kib=$(cut -d' ' -f1 "$work/peak")
awk -v ours="$ours_ms" -v py="$py_ms" -v size="$size" -v kib="$peak_kib" 'BEGIN {
  printf "verifyEnvelope+validate     %8.1f ms  (%.1f MB/s of envelope)\n", ours, size / 1e6 / (ours / 1000)
  printf "python3 json.loads(payload) %8.1f ms\n", py
  printf "json.loads time / ours      %8.2f (goal above 1)\n", py / ours
  limit = 32 + size / 1048576
  printf "peak memory of --verify     %8.1f MiB (goal %.1f MiB = 32 + envelope %.1f MiB: %s)\n", kib / 1024, limit,
    size / 1048576, kib / 1024 <= limit ? "met" : "NOT met"
}'

echo "== whole processes (hyperfine) =="
hyperfine -N --warmup 2 --runs 15 \
  -n "tarv verify+validate" "$bin --verify $work/envelope.json $key" \
  -n "python3 json.loads" "python3 -c 'import json,sys; json.loads(open(sys.argv[1],\"rb\").read())' $work/envelope.json.payload"
echo "$(bench_load) after"
