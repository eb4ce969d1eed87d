#!/usr/bin/env bash
# The whole road on one generated build published with tarv-publish and served by nginx on loopback:
#   fresh install end to end          against curl -Z --parallel-max 4 fetching the same objects into files,
#                                     then sync (the updater flushes what it installs)
#   run on the unchanged installation against rsync -an between two identical trees
#   update where a share of the files changed: bytes served (nginx's log) against the stored size of the changed
#                                     objects, and time against the same curl fetch of just those objects followed
#                                     by rsync -an of the tree (the peer's way of finding what changed), and
#                                     the same followed by sync (as durable as ours)
# Each phase of ours runs once more alone for its peak memory (max RSS) and read/write bytes.
#   tarv-publish build                against gzip -6 then sha256sum of the same files, one after the other
#
# Usage: bench/bench_store.sh [BUILD_DIR]      (default: build-bench next to the sources, configured if missing)
# Environment: FILES (20000), TOTAL_MB (2048), CHANGE_EVERY (20: every 20th file changes, 5 %), FRESH_RUNS (3),
#   UNCHANGED_RUNS (10), UPDATE_RUNS (5), PUBLISH_RUNS (3), ONLY (any of "fresh unchanged update publish"; all by
#   default), WORK_DIR (/tmp/tarv-bench-published-FILES-TOTAL_MB; the builds and the store are kept and reused).
# The fresh install of 2,000 objects / 1 GiB: FILES=2000 TOTAL_MB=1024 ONLY=fresh bench/bench_store.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build=${1:-$BENCH_SRC/build-bench}
files=${FILES:-20000}
total_mb=${TOTAL_MB:-2048}
every=${CHANGE_EVERY:-20}
fresh_runs=${FRESH_RUNS:-3}
unchanged_runs=${UNCHANGED_RUNS:-10}
update_runs=${UPDATE_RUNS:-5}
publish_runs=${PUBLISH_RUNS:-3}
only=${ONLY:-fresh unchanged update publish}
work=${WORK_DIR:-/tmp/tarv-bench-published-$files-$total_mb}

bench_require nginx curl rsync hyperfine gzip sha256sum xargs python3 cmake ninja /usr/bin/time
bench_build "$build" tarv-publish tests/tarv-update-testkey bench/bench_store_tool
publish=$build/tarv-publish
updater=$build/tests/tarv-update-testkey # trusts the test fixtures' key, with which the store is signed
tool=$build/bench/bench_store_tool
source "$BENCH_SRC/scripts/lib/nginx.sh"

runs_on() { [[ " $only " == *" $1 "* ]]; }

mkdir -p "$work"
chmod 755 "$work"
base=$work/build1   # the published build
twin=$work/build1.twin # hard-linked copy of it, for rsync
next=$work/build2   # the same with every CHANGE_EVERY-th file changed
store=$work/store   # channel stable: build 1; channel patch: build 2
root=$work/root     # the installation under test
key=$work/bench.key

# The private key of the test fixtures (seed bytes 7i+1), in tarv-publish's key file format.
python3 -c 'import base64; print("# tarv-publish bench key\n" + base64.b64encode(bytes(i * 7 + 1 for i in range(32))).decode())' >"$key"
chmod 600 "$key"

params="$files $total_mb $every"
if [ "$(cat "$work/params" 2>/dev/null)" != "$params" ]; then
  rm -rf "$base" "$twin" "$next" "$store" "$root" "$work/params"
  echo "== generating $files files, $total_mb MiB, half compressible, in $base"
  "$tool" gen "$base" "$files" $((total_mb * 1024 * 1024))
  cp -al "$base" "$twin"
  cp -al "$base" "$next"
  echo "== changing every ${every}th file in $next"
  "$tool" mutate "$next" "$every"
  echo "== publishing"
  "$publish" build --game "$base" --store "$store" --channel stable --build 1 --key "$key" --created bench
  "$publish" build --game "$next" --store "$store" --channel patch --build 2 --key "$key" --created bench
  echo "$params" >"$work/params"
fi
chmod -R a+rX "$store"

# Object lists from the signed manifests: all distinct objects of build 1, and the objects of the files that
# build 2 changed (entries whose SHA-256 differs at the same path), with their stored sizes.
python3 - "$store" "$work" <<'PY'
import json, sys
store, work = sys.argv[1], sys.argv[2]
def files(ch):
    env = json.load(open(f"{store}/channels/{ch}/win.json"))
    return json.loads(env["payload"])["files"]
old, new = files("stable"), files("patch")
before = {f["p"]: f["sha"] for f in old}
everything = {f["sha"]: f["z"] for f in old}
changed = {f["sha"]: f["z"] for f in new if before.get(f["p"]) != f["sha"]}
with open(f"{work}/changed-paths.txt", "w") as out:
    for f in new:
        if before.get(f["p"]) != f["sha"]:
            out.write(f["p"] + "\n")
for name, objs in (("all", everything), ("changed", changed)):
    with open(f"{work}/objects-{name}.txt", "w") as out:
        for sha, z in sorted(objs.items()):
            out.write(f"{sha} {z}\n")
PY
stored_sum() { awk '{s += $2} END {print s + 0}' "$1"; }
# curl_config LIST OUT: curl's config for fetching the listed objects into files under OUT.
curl_config() {
  awk -v url="$NGINX_URL" -v out="$2" \
    '{printf "url = \"%s/objects/%s/%s\"\noutput = \"%s/%s\"\n", url, substr($1, 1, 2), $1, out, $1}' "$1"
}
# log_bytes PATTERN: body bytes that nginx sent for requests whose path matches, from the combined log format.
log_bytes() { awk -v pat="$1" '$7 ~ pat && $9 == 200 || $7 ~ pat && $9 == 206 {s += $10} END {print s + 0}' "$access_log"; }

trap nginx_stop EXIT
nginx_start "$store"
access_log=$NGINX_PREFIX/logs/access.log
results=$work/results
mkdir -p "$results"
curl_opts="-s --fail -Z --parallel-max 4"

if runs_on fresh; then
  curl_config "$work/objects-all.txt" "$work/curl-all" >"$work/curl-all.cfg"
  load_before=$(bench_load)
  echo "== fresh install against curl ($fresh_runs runs each; $load_before)"
  # Each run starts with nothing dirty in the page cache, so that no run flushes the one before it.
  hyperfine -N --runs "$fresh_runs" --export-json "$results/fresh.json" \
    --prepare "sh -c 'rm -rf $root && sync'" -n "tarv-update (fresh)" \
    "$updater -root $root -server $NGINX_URL -channel stable -machine" \
    --prepare "sh -c 'rm -rf $work/curl-all && mkdir $work/curl-all && sync'" -n "curl (all objects) + sync" \
    "sh -c 'curl $curl_opts -K $work/curl-all.cfg && sync'"
  echo "$load_before / after: $(bench_load)" >"$results/fresh.load"
  rm -rf "$work/curl-all"
  : >"$access_log"
  rm -rf "$root"
  sync
  bench_peak "$results/fresh.peak" "$updater" -root "$root" -server "$NGINX_URL" -channel stable -machine
  echo "$(log_bytes '^/objects/') $(stored_sum "$work/objects-all.txt")" >"$results/fresh.bytes"
fi

if [ ! -f "$root/.tarv-update/installed.json" ] || ! grep -q '"build":1' "$root/.tarv-update/installed.json"; then
  rm -rf "$root"
  "$updater" -root "$root" -server "$NGINX_URL" -channel stable -machine >/dev/null
fi
[ "$(find "$root" -path "$root/.tarv-update" -prune -o -type f -print | wc -l)" = "$files" ] ||
  { echo "the installation does not hold $files files" >&2; exit 1; }

if runs_on unchanged; then
  load_before=$(bench_load)
  echo "== unchanged installation against rsync -an ($unchanged_runs runs each; $load_before)"
  hyperfine -N --warmup 2 --runs "$unchanged_runs" --export-json "$results/unchanged.json" \
    -n "tarv-update (unchanged)" "$updater -root $root -server $NGINX_URL -channel stable -machine" \
    -n "rsync -an" "rsync -an $base/ $twin/"
  echo "$load_before / after: $(bench_load)" >"$results/unchanged.load"
  bench_peak "$results/unchanged.peak" "$updater" -root "$root" -server "$NGINX_URL" -channel stable -machine
fi

if runs_on update; then
  # The installation at build 1 as it stands, to put back before every run: the files that build 2 changes
  # (cp -a keeps their times, so the hash cache still vouches for them) and the state files.
  saved=$work/saved
  rm -rf "$saved"
  mkdir -p "$saved/files" "$saved/state"
  (cd "$root" && xargs -a "$work/changed-paths.txt" -d '\n' cp -a --parents -t "$saved/files")
  cp -a "$root/.tarv-update/hashes.json" "$root/.tarv-update/installed.json" "$root/.tarv-update/state.json" \
    "$saved/state/"
  cat >"$work/restore.sh" <<EOF
#!/bin/sh
set -e
cp -a "$saved/files/." "$root/"
cp -a "$saved/state/." "$root/.tarv-update/"
EOF
  chmod +x "$work/restore.sh"
  curl_config "$work/objects-changed.txt" "$work/curl-changed" >"$work/curl-changed.cfg"

  "$work/restore.sh"
  : >"$access_log"
  bench_peak "$results/update.peak" "$updater" -root "$root" -server "$NGINX_URL" -channel patch -machine
  echo "$(log_bytes '^/objects/') $(stored_sum "$work/objects-changed.txt") $(log_bytes '^/channels/')" \
    "$(wc -l <"$work/changed-paths.txt") $(wc -l <"$work/objects-changed.txt")" >"$results/update.bytes"
  cmp -s "$root/$(head -n 1 "$work/changed-paths.txt")" "$next/$(head -n 1 "$work/changed-paths.txt")" ||
    { echo "the update did not install build 2" >&2; exit 1; }

  load_before=$(bench_load)
  echo "== update of $(wc -l <"$work/changed-paths.txt") changed files against curl of their objects and" \
    "rsync -an of the tree ($update_runs runs each; $load_before)"
  hyperfine -N --runs "$update_runs" --export-json "$results/update.json" \
    --prepare "sh -c '$work/restore.sh && sync'" -n "tarv-update (update)" \
    "$updater -root $root -server $NGINX_URL -channel patch -machine" \
    --prepare "sh -c 'rm -rf $work/curl-changed && mkdir $work/curl-changed && sync'" \
    -n "curl (changed objects) + rsync -an" \
    "sh -c 'curl $curl_opts -K $work/curl-changed.cfg && rsync -an $base/ $twin/'" \
    --prepare "sh -c 'rm -rf $work/curl-changed && mkdir $work/curl-changed && sync'" \
    -n "curl (changed objects) + rsync -an + sync" \
    "sh -c 'curl $curl_opts -K $work/curl-changed.cfg && rsync -an $base/ $twin/ && sync'"
  echo "$load_before / after: $(bench_load)" >"$results/update.load"
  rm -rf "$work/curl-changed"
  "$work/restore.sh" # leaves the installation at build 1 for the next run of this script
fi

if runs_on publish; then
  (cd "$base" && find . -type f -print0 | sort -z) >"$work/files.list0"
  load_before=$(bench_load)
  echo "== tarv-publish build against gzip -6 then sha256sum ($publish_runs runs each; $load_before)"
  hyperfine -N --runs "$publish_runs" --export-json "$results/publish.json" \
    --prepare "rm -rf $work/pub" -n "tarv-publish build" \
    "$publish build --game $base --store $work/pub --channel stable --build 1 --key $key --created bench" \
    --prepare "rm -f $work/peer.gz" -n "gzip -6 + sha256sum" \
    "sh -c 'cd $base && xargs -0 -a $work/files.list0 gzip -6 -c >$work/peer.gz && xargs -0 -a $work/files.list0 sha256sum >/dev/null'"
  echo "$load_before / after: $(bench_load)" >"$results/publish.load"
  rm -rf "$work/pub" "$work/peer.gz"
fi

python3 - "$results" "$files" "$total_mb" "$only" <<'PY'
import json, os, sys
mib = 1 << 20
res, files, total_mb, only = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].split()
def med(name):
    return {r["command"]: r["median"] for r in json.load(open(f"{res}/{name}.json"))["results"]}
# CPU time (user + system, means) of each command, and its ratio: less swayed by the other load than wall time.
def cpu(name, ours, peer):
    r = {r["command"]: r["user"] + r["system"] for r in json.load(open(f"{res}/{name}.json"))["results"]}
    return f"CPU {r[ours]:.2f} s vs {r[peer]:.2f} s, ratio {r[ours]/r[peer]:.2f}"
def load(name):
    return open(f"{res}/{name}.load").read().strip()
# Peak memory of ours against a fixed allowance plus the envelope as served; read and write bytes in MiB.
def peak(name, channel):
    kib, rchar, wchar = (int(x) for x in open(f"{res}/{name}.peak").read().split())
    env = os.path.getsize(f"{res}/../store/channels/{channel}/win.json")
    limit = 32 * mib + env
    verdict = "met" if kib * 1024 <= limit else "NOT met"
    return (f"peak {kib/1024:.1f} MiB (goal {limit/mib:.1f} MiB = 32 + envelope {env/mib:.1f}: {verdict}); "
            f"read {rchar/mib:.0f} MiB, written {wchar/mib:.0f} MiB")
print()
print(f"== results: {files} files, {total_mb} MiB (hyperfine medians; ratios within the same run)")
if "fresh" in only:
    m = med("fresh")
    t, c = m["tarv-update (fresh)"], m["curl (all objects) + sync"]
    got, want = (int(x) for x in open(f"{res}/fresh.bytes").read().split())
    print(f"fresh install: tarv-update {t:.2f} s, curl + sync {c:.2f} s, ratio {t/c:.2f} (goal at most 1.5); "
          f"{total_mb/t:.0f} MiB/s installed; objects served {got/mib:.1f} MiB of {want/mib:.1f} MiB stored  "
          f"{cpu('fresh', 'tarv-update (fresh)', 'curl (all objects) + sync')}; {peak('fresh', 'stable')}; [{load('fresh')}]")
if "unchanged" in only:
    m = med("unchanged")
    t, r = m["tarv-update (unchanged)"], m["rsync -an"]
    print(f"unchanged: tarv-update {t*1000:.0f} ms, rsync -an {r*1000:.0f} ms, ratio {t/r:.2f} (goal at most 0.5)"
          f"  {cpu('unchanged', 'tarv-update (unchanged)', 'rsync -an')}; {peak('unchanged', 'stable')}; [{load('unchanged')}]")
if "update" in only:
    m = med("update")
    t, c = m["tarv-update (update)"], m["curl (changed objects) + rsync -an"]
    got, want, man, nfiles, nobj = (int(x) for x in open(f"{res}/update.bytes").read().split())
    verdict = "equal" if got == want else f"DIFFERENT by {got - want:+d} bytes"
    print(f"update of {nfiles} changed files ({nobj} objects): tarv-update {t:.2f} s, curl + rsync -an {c:.2f} s, "
          f"ratio {t/c:.2f} (goal at most 1.5)  {cpu('update', 'tarv-update (update)', 'curl (changed objects) + rsync -an')}; "
          f"{peak('update', 'patch')}; [{load('update')}]")
    d = m["curl (changed objects) + rsync -an + sync"]
    print(f"  durable as ours (the peer followed by sync, as the fresh install's peer): {d:.2f} s, ratio {t/d:.2f}")
    print(f"  objects served {got:,} bytes, stored size of the changed objects {want:,} bytes: {verdict}; "
          f"manifest {man:,} bytes besides")
if "publish" in only:
    m = med("publish")
    t, p = m["tarv-publish build"], m["gzip -6 + sha256sum"]
    print(f"tarv-publish build: {t:.2f} s ({total_mb/t:.0f} MiB/s), gzip -6 + sha256sum {p:.2f} s "
          f"({total_mb/p:.0f} MiB/s), ratio {t/p:.2f} (goal below 1)  {cpu('publish', 'tarv-publish build', 'gzip -6 + sha256sum')}; [{load('publish')}]")
PY
