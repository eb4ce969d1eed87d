#!/usr/bin/env bash
# tarv-publish build of one big file with chunk indexes against another tarv-publish (one from before the indexes):
# the build's time (hyperfine medians, the ratio), the object each writes (gzip one member per chunk against one
# stream) and the index's share of the store.
#
# Usage: bench/bench_publish.sh OLD_TARV_PUBLISH [BUILD_DIR]   (BUILD_DIR: build-bench next to the sources)
#   OLD_TARV_PUBLISH: e.g. a Release build of the commit before, made in a worktree outside this one.
# Environment: FILE_MB (1024), RUNS (3), WORK_DIR (/tmp/tarv-bench-publish-FILE_MB; the file is kept between runs).
# The file is 1 MiB runs, every fourth text (words from a fixed list and numbers), the others random bytes.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

old=${1:?usage: bench/bench_publish.sh OLD_TARV_PUBLISH [BUILD_DIR]}
build=${2:-$BENCH_SRC/build-bench}
file_mb=${FILE_MB:-1024}
runs=${RUNS:-3}
work=${WORK_DIR:-/tmp/tarv-bench-publish-$file_mb}

bench_require hyperfine python3 cmake ninja
bench_build "$build" tarv-publish
new=$build/tarv-publish
old=$(realpath "$old")

mkdir -p "$work/game"
if [ "$(cat "$work/params" 2>/dev/null)" != "$file_mb" ]; then
  echo "== generating one file of $file_mb MiB in $work/game"
  python3 - "$work/game/big.pak" "$file_mb" <<'PY'
import random, sys
out, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(20261218)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 10))) for _ in range(5000)]
with open(out, "wb") as f:
    for i in range(mib):
        if i % 4 == 3:
            parts, n = [], 0
            while n < (1 << 20):
                line = " ".join(rnd.choices(words, k=12)) + " %d\n" % rnd.randrange(1 << 30)
                parts.append(line)
                n += len(line)
            f.write("".join(parts).encode()[: 1 << 20])
        else:
            f.write(rnd.randbytes(1 << 20))
PY
  echo "$file_mb" >"$work/params"
fi
[ -f "$work/key" ] || "$new" keygen "$work/key" >/dev/null 2>&1

results=$work/results
mkdir -p "$results"
run() { # BINARY STORE
  echo "$1 build --game $work/game --store $work/$2 --channel stable --build 1 --key $work/key"
}
load_before=$(bench_load)
echo "== build of one $file_mb MiB file: before the indexes against with them ($runs runs each; $load_before)"
hyperfine -N --runs "$runs" --export-json "$results/build.json" \
  --prepare "rm -rf $work/store-old" -n "old tarv-publish" "$(run "$old" store-old)" \
  --prepare "rm -rf $work/store-new" -n "tarv-publish with chunk indexes" "$(run "$new" store-new)"
echo "$load_before / after: $(bench_load)" >"$results/build.load"

python3 - "$results" "$work" "$((file_mb << 20))" <<'PY'
import json, os, sys
res, work, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
r = {x["command"]: x for x in json.load(open(f"{res}/build.json"))["results"]}
t_old, t_new = r["old tarv-publish"]["median"], r["tarv-publish with chunk indexes"]["median"]
def objects(store):
    out = {}
    for d, _, files in os.walk(f"{work}/{store}/objects"):
        for f in files:
            out[f] = os.path.getsize(os.path.join(d, f))
    return out
old, new = objects("store-old"), objects("store-new")
obj_old = max(old.values())
obj_new = max(new.values())
index = sum(new.values()) - obj_new
print()
print(f"== results: one file of {size >> 20} MiB (hyperfine medians)  [{open(res + '/build.load').read().strip()}]")
print(f"build: old {t_old:.2f} s, with chunk indexes {t_new:.2f} s, ratio {t_new / t_old:.3f}")
print(f"object: one gzip stream {obj_old:,} B, one member per chunk {obj_new:,} B (+{100 * (obj_new / obj_old - 1):.2f} %)")
print(f"chunk index: {index:,} B, {100 * index / sum(new.values()):.4f} % of the store")
PY
