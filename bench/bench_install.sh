#!/usr/bin/env bash
# Install phase alone: a full update of many small files whose new contents are already downloaded, timed as
# Updater::apply (swap journal, stage, swap, old file to the trash), and once more without the journal, against cp -a of the same new files into a fresh directory.
#
# Usage: bench/bench_install.sh [BUILD_DIR]      (default: build-bench next to the sources, configured if missing)
# Environment: FILES (20000), MEAN_BYTES (8192; sizes spread from half to one and a half times), RUNS (10),
#   WORK_DIR (/tmp/tarv-bench-install; the cp -a source is kept between runs, the installation is rebuilt each run).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=${1:-$BENCH_SRC/build-bench}
files=${FILES:-20000}
mean=${MEAN_BYTES:-8192}
runs=${RUNS:-10}
work=${WORK_DIR:-/tmp/tarv-bench-install}

bench_require hyperfine cp diff python3 cmake ninja
bench_build "$build" bench/bench_store_tool
tool=$build/bench/bench_store_tool

# The cp -a source depends on the parameters; make it again when they change.
mkdir -p "$work"
if [ "$(cat "$work/params" 2>/dev/null)" != "$files $mean" ]; then
  rm -rf "$work/new" "$work/game" "$work/cp-out"
  echo "$files $mean" >"$work/params"
fi
rm -f "$work/apply-seconds.txt" "$work/apply-nojournal-seconds.txt"

echo "== one checked run"
"$tool" install-prepare "$work" "$files" "$mean"
"$tool" install-apply "$work"
diff -r --exclude=.tarv-update "$work/new" "$work/game" >/dev/null || { echo "installed tree differs" >&2; exit 1; }
[ -z "$(find "$work/game" -name '*.tarvnew')" ] || { echo "staged files left behind" >&2; exit 1; }
[ "$(find "$work/game/.tarv-update/trash" -type f | wc -l)" = "$files" ] || { echo "trash incomplete" >&2; exit 1; }
rm -f "$work/apply-seconds.txt" "$work/apply-nojournal-seconds.txt"

load_before=$(bench_load)
echo "== $files files of about $mean bytes: apply against cp -a ($runs runs each; $load_before)"
hyperfine -N --runs "$runs" --export-json "$work/hyperfine.json" \
  --prepare "$tool install-prepare $work $files $mean" -n "tarv apply" "$tool install-apply $work" \
  --prepare "$tool install-prepare $work $files $mean" -n "apply without journal" "$tool install-apply $work nojournal" \
  --prepare "rm -rf $work/cp-out" -n "cp -a" "cp -a $work/new $work/cp-out"
load_after=$(bench_load)

python3 - "$work" "$files" "$(bench_median "$work/apply-seconds.txt")" "$load_before" "$load_after" <<'PY'
import json, sys
work, files, inproc = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
res = {r["command"]: r for r in json.load(open(work + "/hyperfine.json"))["results"]}
a, c = res["tarv apply"]["median"], res["cp -a"]["median"]
print()
print(f"install phase, {files} files: apply median {a*1000:.0f} ms ({files/a:,.0f} files/s; in process "
      f"{inproc*1000:.0f} ms, {files/inproc:,.0f} files/s), cp -a median {c*1000:.0f} ms ({files/c:,.0f} files/s)")
cpu = lambda r: r["user"] + r["system"]  # means; less swayed by the other load than wall time
print(f"ratio apply / cp -a: {a/c:.2f} (goal at most 2); CPU time (user+system) apply "
      f"{cpu(res['tarv apply'])*1000:.0f} ms, cp -a {cpu(res['cp -a'])*1000:.0f} ms, "
      f"ratio {cpu(res['tarv apply'])/cpu(res['cp -a']):.2f}")
j = res["apply without journal"]["median"]
print(f"swap journal: apply median {a*1000:.0f} ms with it, {j*1000:.0f} ms without (ratio {a/j:.3f})")
print(f"{sys.argv[4]} before, {sys.argv[5]} after")
PY
