#!/usr/bin/env bash
# JSON readers packaged in Debian against ours, each filling the same records from the generated envelope and its
# payload (50,000 entries, as in manifest_vs_python.sh), in process on one core, with python3's json.loads of the
# payload for scale. Candidates whose package is missing are left out (see bench/CMakeLists.txt).
# Usage: bench/json_readers.sh [BUILD_DIR]   (default: build-bench next to the sources, configured if missing)
# Environment: ENTRIES (50000), REPETITIONS (5).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=${1:-$BENCH_SRC/build-bench}
entries=${ENTRIES:-50000}
reps=${REPETITIONS:-5}
bench_require python3 cmake ninja
bench_build "$build" bench/bench_manifest bench/bench_json_readers
[ -x "$build/bench/bench_json_readers" ] || { echo "no bench_json_readers: install libbenchmark-dev" >&2; exit 1; }

work=$(mktemp -d /tmp/tarv-bench-json.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
"$build/bench/bench_manifest" --write "$work/envelope.json" "$entries"
echo "== $(bench_load) before"
"$build/bench/bench_json_readers" "$work/envelope.json" --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >"$work/readers.csv"
py_ms=$(python3 - "$work/envelope.json.payload" "$reps" <<'PY'
import json, statistics, sys, time
data = open(sys.argv[1], "rb").read()
runs = []
for _ in range(int(sys.argv[2])):
    t = time.process_time()
    json.loads(data)
    runs.append(time.process_time() - t)
print(statistics.median(runs) * 1000)
PY
)
python3 - "$work/readers.csv" "$py_ms" <<'PY'
import csv, sys
rows = [r for r in csv.DictReader(l for l in open(sys.argv[1]) if l.startswith(("name", '"'))) if r["name"].endswith("_median")]
# Names read "payload/ours/real_time_median".
cpu = {r["name"][: -len("_median")].removesuffix("/real_time"): float(r["cpu_time"]) for r in rows}
py = float(sys.argv[2])
for doc in ("payload", "envelope"):
    ours = cpu[f"{doc}/ours"]
    print(f"== {doc} (CPU ms per read, median; ratio = ours / theirs, above 1 means faster than ours)")
    for name, ms in sorted(((n, v) for n, v in cpu.items() if n.startswith(doc + "/")), key=lambda x: x[1]):
        print(f"  {name.split('/', 1)[1]:28} {ms:8.1f} ms  {ours / ms:5.2f}x")
    if doc == "payload":
        print(f"  {'python3 json.loads':28} {py:8.1f} ms  {ours / py:5.2f}x")
PY
echo "== $(bench_load) after"
