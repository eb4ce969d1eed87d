#!/usr/bin/env bash
# An updater built from an older revision, from before chunk indexes, installs and updates a game from a store that
# the current tarv-publish writes with them (entries naming an index in "cx", gzip objects one member per chunk;
# a signed time and expiry in the payload and a timestamp object beside the manifest):
# players keep that updater, so it must read such a store, fetch whole objects and ignore the indexes. The current
# updater then updates from the same store as a control, and does take the indexes up. Last, a build signed with a
# second key beside the one the old updater trusts ("sigs") and carrying a key statement signed by a root key
# ("keys"), which that updater knows nothing of, installs with both updaters.
#
# The old updater is built once (Release, that one target) into --cache and reused by later runs. It trusts the test
# fixtures' key, built in as TARV_PUBLIC_KEY, as the current tarv-update-testkey does; the store is signed with that
# key's private half.
set -euo pipefail

# The last revision before the content-defined chunker: its updater knows neither "cx" nor multi-member objects.
old_rev=92c30d6eed7a6e62b6e3b7892cef90b9a9a4cb65

usage() {
  echo "usage: $0 --publish tarv-publish --updater tarv-update-testkey --pubkey BASE64 --source REPO --cache DIR" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --publish) publish=$2 ;;
    --updater) new_updater=$2 ;;
    --pubkey) pubkey=$2 ;;
    --source) source_dir=$2 ;;
    --cache) cache=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for flag in publish new_updater pubkey source_dir cache; do [ -n "${!flag:-}" ] || usage; done

PATH=$PATH:/usr/sbin:/usr/local/sbin
# Everything here speaks to loopback: no proxy of the environment between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
source "$source_dir/scripts/lib/nginx.sh"
work=$(mktemp -d /tmp/tarv-old-updater.XXXXXX)
trap 'nginx_stop; rm -rf "$work"' EXIT

die() {
  echo "FAIL $*" >&2
  exit 1
}
ok() { echo "ok   $*"; }

# The old updater: sources of the pinned revision from this clone's history, built under a lock so that test runs
# of other build directories wait for one build instead of racing it.
build_old() {
  git -C "$source_dir" cat-file -e "$old_rev^{commit}" 2>/dev/null ||
    die "revision $old_rev (the updater before chunk indexes) is not in the history of $source_dir; a shallow" \
      "clone lacks it: fetch the full history (git fetch --unshallow) and run again"
  local dir=$cache/$old_rev stamp="$old_rev $pubkey"
  mkdir -p "$cache"
  exec 9>"$cache/lock"
  flock 9
  if [ "$(cat "$dir/stamp" 2>/dev/null)" != "$stamp" ] || [ ! -x "$dir/build/tarv-update" ]; then
    echo "building tarv-update of ${old_rev:0:12} into $dir"
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git -C "$source_dir" archive "$old_rev" | tar -x -C "$dir/src"
    if ! { cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DTARV_BENCH=OFF -DTARV_PUBLIC_KEY="$pubkey" -DTARV_BUILD_VERSION="old-${old_rev:0:12}" &&
      ninja -C "$dir/build" tarv-update; } >"$work/old-build.log" 2>&1; then
      tail -n 40 "$work/old-build.log" >&2
      die "the old updater (${old_rev:0:12}) did not build"
    fi
    echo "$stamp" >"$dir/stamp"
  fi
  # A copy of our own, so that a later rebuild of the cache cannot change the binary under this run.
  cp "$dir/build/tarv-update" "$work/old-tarv-update"
  exec 9>&-
  old_updater=$work/old-tarv-update
  [ "$("$old_updater" -version)" == "old-${old_rev:0:12}" ] || die "the cached old updater is not of ${old_rev:0:12}"
}
build_old

# Deterministic file contents: "rand SEED N" (incompressible) and "text SEED N" (compressible) parts in order.
gen() {  # file, parts...
  python3 - "$@" <<'PY'
import random, sys
with open(sys.argv[1], "wb") as f:
    for part in sys.argv[2:]:
        kind, seed, n = part.split()
        if kind == "rand":
            f.write(random.Random(int(seed)).randbytes(int(n)))
        else:
            text = "".join(f"{seed} row {i} of the terrain table\n" for i in range(int(n) // 20))
            f.write(text.encode()[: int(n)])
PY
}
mib=1048576
key=$work/fixture.key
# The private key of the test fixtures (seed bytes 7i+1), in tarv-publish's key file format.
python3 -c 'import base64; print("# fixture key\n" + base64.b64encode(bytes(i * 7 + 1 for i in range(32))).decode())' \
  >"$key"
chmod 600 "$key"

b1=$work/build1
b2=$work/build2
store=$work/store
mkdir -p "$b1/Data/Maps" "$b1/engine"
# Above the chunk threshold: a mixed file (stored gzip, one member per chunk) and an incompressible one (raw).
gen "$b1/Data/big.pak" "rand 1 $mib" "text 2 $((2 * mib))" "rand 3 $mib"
gen "$b1/Data/noise.pak" "rand 4 $((3 * mib / 2))"
printf 'in every build\n' >"$b1/Data/Maps/shared.txt"
printf 'dropped by build 2\n' >"$b1/Data/Maps/retired.txt"
printf '#!/bin/sh\necho game\n' >"$b1/engine/start.sh"
chmod +x "$b1/engine/start.sh"

entries() {  # each entry of the channel's manifest as "path enc index-count"
  python3 - "$store/channels/stable/win.json" <<'PY'
import json, sys
m = json.loads(json.load(open(sys.argv[1]))["payload"])
for e in sorted(m["files"], key=lambda e: e["p"]):
    print(e["p"], e["enc"], len(e.get("cx", [])))
PY
}
field() {  # path, member of its entry (or cx and a member of the entry's first index)
  python3 - "$store/channels/stable/win.json" "$@" <<'PY'
import json, sys
m = json.loads(json.load(open(sys.argv[1]))["payload"])
e = next(e for e in m["files"] if e["p"] == sys.argv[2])
print(e["cx"][0][sys.argv[4]] if sys.argv[3] == "cx" else e[sys.argv[3]])
PY
}
object() { local sha=$1; printf 'objects/%s/%s' "${sha:0:2}" "$sha"; }

publish_build() {  # game, number, the file of Data/Maps that only this build has
  "$publish" build --game "$1" --store "$store" --channel stable --build "$2" --key "$key" --created 2024-05-01 \
    --chunk-threshold 262144 --valid-days 7 >"$work/out" 2>"$work/err" ||
    { cat "$work/err" >&2; die "tarv-publish build $2"; }
  "$publish" check --store "$store" --channel stable --pubkey "$pubkey" >"$work/out" 2>"$work/err" ||
    { cat "$work/err" >&2; die "tarv-publish check of build $2 with the key the old updater trusts"; }
  local got want
  got=$(entries)
  want=$(printf '%s\n' "Data/Maps/$3 raw 0" "Data/Maps/shared.txt raw 0" "Data/big.pak gz 1" "Data/noise.pak raw 1" \
    "engine/start.sh raw 0" | sort)
  [ "$got" == "$want" ] || die "build $2: entries (path, encoding, chunk indexes):"$'\n'"$got"$'\n'"want:"$'\n'"$want"
  local sha
  sha=$(field Data/big.pak sha)
  members=$(python3 - "$store/$(object "$sha")" <<'PY'
import sys, zlib
data, members = open(sys.argv[1], "rb").read(), 0
while data:
    d = zlib.decompressobj(31)
    d.decompress(data)
    data, members = d.unused_data, members + 1
print(members)
PY
)
  [ "$members" -gt 10 ] || die "build $2: the gzip object of Data/big.pak has $members member(s), not one per chunk"
  ok "build $2 published with chunk indexes for the big files, Data/big.pak in $members gzip members"
  # The signed time and expiry in the payload, and the timestamp object beside the manifest naming it.
  python3 - "$store/channels/stable/win.json" "$store/channels/stable/win.timestamp" "$2" <<'PY' ||
import hashlib, json, sys
body = open(sys.argv[1], "rb").read()
m = json.loads(json.loads(body)["payload"])
t = json.loads(json.load(open(sys.argv[2]))["payload"])
assert m["timestamp"] is True and m["signed"] and m["expires"] > m["signed"], m.keys()
assert t["sha"] == hashlib.sha256(body).hexdigest() and t["build"] == int(sys.argv[3]), t
PY
    die "build $2: the manifest's signed members or its timestamp object are not as written"
  ok "build $2 signed with an expiry, its timestamp object beside it"
}
publish_build "$b1" 1 retired.txt

# A game tree as "type path size exec sha256" lines, the updater's state directory left out.
tree() {
  python3 - "$1" <<'PY'
import hashlib, os, stat, sys
root = sys.argv[1]
for d, dirs, files in os.walk(root):
    if d == root and ".tarv-update" in dirs:
        dirs.remove(".tarv-update")
    for name in sorted(dirs + files):
        p = os.path.join(d, name)
        st = os.lstat(p)
        rel = os.path.relpath(p, root)
        if stat.S_ISREG(st.st_mode):
            digest = hashlib.sha256(open(p, "rb").read()).hexdigest()
            print("f", rel, st.st_size, "x" if st.st_mode & 0o100 else "-", digest)
        else:
            print("d" if stat.S_ISDIR(st.st_mode) else "other", rel)
PY
}
mkdir -p "$store"
nginx_start "$store"
log=$NGINX_PREFIX/logs/access.log

# Runs an updater on a root; the access log lines of that run as "path status" go to WORK/requests.
update() {  # label, updater, root, build
  local before status=0
  before=$(wc -l <"$log")
  timeout 300 "$2" -root "$3" -server "$NGINX_URL" -channel stable -machine </dev/null >"$work/out" 2>"$work/err" ||
    status=$?
  # nginx logs a request just after its last byte went out: a request of our own, once logged, comes after them.
  local marker=/end-of-run-$RANDOM$RANDOM
  python3 -c 'import sys, urllib.request
try: urllib.request.urlopen(sys.argv[1])
except OSError: pass' "$NGINX_URL$marker"
  for _ in $(seq 100); do grep -q " $marker " "$log" && break; sleep 0.1; done
  grep -q " $marker " "$log" || die "$1: nginx did not log the request after the run"
  tail -n +"$((before + 1))" "$log" | awk '{print $7, $9}' | grep -v "^$marker " >"$work/requests" || true
  if [ "$status" -ne 0 ] || [ "$(tail -n 1 "$work/out")" != "OK $4" ]; then
    cat "$work/out" "$work/err" >&2
    die "$1: status $status, want 0 and the line OK $4"
  fi
  local got want
  got=$(tree "$3")
  want=$(tree "$work/build$4")
  [ "$got" == "$want" ] || die "$1: the installed tree differs from build $4:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
  ok "$1: OK $4, the tree is build $4 exactly"
}
# The old updater asked for no index and for no range: whole objects only, each answered 200; and it knows
# nothing of the timestamp object.
whole_objects_only() {  # label
  ! grep -q "^/channels/stable/win.timestamp " "$work/requests" || die "$1: the old updater asked for the timestamp"
  local index
  for index in $(field Data/big.pak cx sha) $(field Data/noise.pak cx sha); do
    ! grep -q "^/$(object "$index") " "$work/requests" || die "$1: the old updater fetched the chunk index $index"
  done
  ! awk '$2 != 200' "$work/requests" | grep -q . ||
    die "$1: answers other than 200:"$'\n'"$(awk '$2 != 200' "$work/requests")"
}

# Two installations of build 1 by the old updater: one it updates itself, one for the current updater.
update "old updater installs build 1" "$old_updater" "$work/old" 1
whole_objects_only "old updater installs build 1"
update "old updater installs build 1 again" "$old_updater" "$work/new" 1

# Build 2: 1 MiB in the middle of the big gzip file changed, one file dropped, one added.
cp -a "$b1" "$b2"
gen "$work/middle" "text 5 $mib"
dd if="$work/middle" of="$b2/Data/big.pak" bs=$mib seek=$((3 * mib / 2)) oflag=seek_bytes conv=notrunc status=none
rm "$b2/Data/Maps/retired.txt"
printf 'new in build 2\n' >"$b2/Data/Maps/added.txt"
publish_build "$b2" 2 added.txt

update "old updater updates to build 2" "$old_updater" "$work/old" 2
whole_objects_only "old updater updates to build 2"
big2=$(object "$(field Data/big.pak sha)")
grep -q "^/$big2 200$" "$work/requests" || die "old updater updates to build 2: the whole object $big2 was not fetched"
ok "old updater: whole objects only, no chunk index asked for"

# The control: the current updater over the old one's installation takes the big file's index up and fetches byte
# ranges of its object.
update "current updater updates to build 2" "$new_updater" "$work/new" 2
grep -q "^/channels/stable/win.timestamp 200$" "$work/requests" ||
  die "current updater: the timestamp object was not fetched"
index2=$(object "$(field Data/big.pak cx sha)")
grep -q "^/$index2 " "$work/requests" || die "current updater: the chunk index $index2 of Data/big.pak was not fetched"
grep -q "^/$big2 206$" "$work/requests" || die "current updater: no byte range of $big2 was fetched"
ok "current updater: the chunk index and byte ranges of Data/big.pak used"
# Build 3: signed with the fixture key (sig, as old updaters read it) and a second key, and carrying a key statement
# that a root key signed, trusting the second key.
b3=$work/build3
cp -a "$b2" "$b3"
printf 'changed in build 3\n' >"$b3/Data/Maps/shared.txt"
"$publish" keygen "$work/second.key" >"$work/second.pub" 2>/dev/null || die "tarv-publish keygen"
"$publish" keygen "$work/root.key" >"$work/root.pub" 2>/dev/null || die "tarv-publish keygen"
"$publish" statement --root-key "$work/root.key" --version 1 --trust "$(cat "$work/second.pub")" \
  --out "$work/statement.json" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; die "tarv-publish statement"; }
"$publish" build --game "$b3" --store "$store" --channel stable --build 3 --key "$key" --key "$work/second.key" \
  --statement "$work/statement.json" --created 2024-05-01 --chunk-threshold 262144 >"$work/out" 2>"$work/err" ||
  { cat "$work/err" >&2; die "tarv-publish build 3 with two keys and a statement"; }
shape=$(python3 - "$store/channels/stable/win.json" <<'PY'
import json, sys
env = json.load(open(sys.argv[1]))
print(len(env.get("sigs", [])), "statement" in env.get("keys", {}))
PY
)
[ "$shape" == "2 True" ] || die "build 3: the envelope has not two signatures and a statement: $shape"
ok "build 3 published with two signatures and a key statement"
update "old updater updates to build 3, of two signatures and a statement" "$old_updater" "$work/old" 3
update "current updater updates to build 3, of two signatures and a statement" "$new_updater" "$work/new" 3
echo "all checks of $(basename "$0") passed"
