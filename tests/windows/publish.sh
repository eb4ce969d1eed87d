#!/usr/bin/env bash
# tarv-publish.exe under Wine: a key, two builds of a small game with their build history, the new channel file's
# time a second past an old one that is ahead of the clock, prune listing and then removing the one object that
# only the older build names, and check passing on the pruned store; build and prune refused while another program
# holds the store's lock file; another key and a public key file refused, leaving the store as it was, and a key
# change with --new-key; chunk indexes of files above a small threshold, checked, taken up by a rebuild and
# missed by check when one is removed. Every run has a time limit.
set -euo pipefail

usage() {
  echo "usage: $0 --publish tarv-publish.exe --hold tarv-hold.exe" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --publish) publish=$2 ;;
    --hold) hold=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "${publish:-}" ] && [ -n "${hold:-}" ] || usage

. "$(dirname "$0")/common.sh"

# A Linux path as the Windows program reads it (Wine's drive Z: is the root).
w() { printf 'Z:%s' "${1//\//\\}"; }
# Runs tarv-publish.exe; standard output to WORK/out without carriage returns, standard error to WORK/err.
pub() {
  status=0
  timeout 120 wine "$publish" "$@" </dev/null >"$work/out.raw" 2>"$work/err" || status=$?
  tr -d '\r' <"$work/out.raw" >"$work/out"
}

game=$work/game
store=$work/store
mkdir -p "$game/Data"
printf 'build 1\n' >"$game/Data/build.txt"
printf 'in every build\n' >"$game/Data/shared.txt"

pub keygen "$(w "$work/publisher.key")"
expect_eq "keygen: status" "$status" 0
pubkey=$(head -c 44 "$work/out")

build() {  # number
  pub build --game "$(w "$game")" --store "$(w "$store")" --channel stable --build "$1" \
    --key "$(w "$work/publisher.key")" --created 2024-05-01
  expect_eq "build $1: status" "$status" 0
}
build 1
channel=$store/channels/stable/win.json
# The channel file an hour ahead of the clock, as after the clock was set back: the next one must still be later.
touch -d "@$(($(date +%s) + 3600))" "$channel"
ahead=$(stat -c %Y "$channel")
printf 'build 2\n' >"$game/Data/build.txt"
build 2
expect_eq "channel file: a second past the one it replaced" "$(stat -c %Y "$channel")" "$((ahead + 1))"
check "history: both builds kept" "$([ -f "$store/channels/stable/builds/win/1.json" ] &&
  cmp -s "$store/channels/stable/builds/win/2.json" "$channel"; echo $?)"

# Everything two days old: only the grace period of a build being made would keep an object otherwise.
find "$store/objects" -type f -exec touch -d '2 days ago' {} +
sha1=$(printf 'build 1\n' | sha256sum | cut -c1-64)
only1=objects/${sha1:0:2}/$sha1

prune() {
  pub prune --store "$(w "$store")" --pubkey "$pubkey" "$@"
}

# Another program holds the lock file that build left: build and prune stop at once, naming it, and change
# nothing; check only reads and goes ahead.
lockfile=$store/.tarv-publish.lock
check "lock: the lock file stays after a build" "$([ -f "$lockfile" ]; echo $?)"
wine "$hold" "$(w "$work/held.ready")" "$(w "$lockfile")" </dev/null >/dev/null 2>&1 &
holder=$!
pids+=($holder)
for _ in $(seq 300); do [ -e "$work/held.ready" ] && break; sleep 0.1; done
check "lock: the holder is ready" "$([ -e "$work/held.ready" ]; echo $?)"
tree() { (cd "$store" && find . -printf '%p %s %T@\n' | sort); }
before=$(tree)
busy="tarv-publish: another tarv-publish works on this store: it holds the lock file $(w "$lockfile"); nothing was changed, try again when it has finished"
pub build --game "$(w "$game")" --store "$(w "$store")" --channel stable --build 3 \
  --key "$(w "$work/publisher.key")" --created 2024-05-01
expect_eq "lock: build's status" "$status" 1
expect_eq "lock: build's message" "$(tr -d '\r' <"$work/err")" "$busy"
prune --keep 1 --delete
expect_eq "lock: prune's status" "$status" 1
expect_eq "lock: prune's message" "$(tr -d '\r' <"$work/err")" "$busy"
expect_eq "lock: prune lists nothing" "$(cat "$work/out")" ""
expect_eq "lock: the store as it was" "$(tree)" "$before"
pub check --store "$(w "$store")" --channel stable --pubkey "$pubkey"
expect_eq "lock: check reads all the same" "$status" 0
kill "$holder" 2>/dev/null || true
for _ in $(seq 300); do kill -0 "$holder" 2>/dev/null || break; sleep 0.1; done
wait "$holder" 2>/dev/null || true
prune
expect_eq "prune, keeping two builds (the holder gone): status" "$status" 0
expect_eq "prune, keeping two builds: nothing listed" "$(cat "$work/out")" ""
prune --keep 1
expect_eq "prune, keeping one build: status" "$status" 0
expect_eq "prune, keeping one build: the object of build 1 alone listed" "$(cat "$work/out")" "$only1 8"
check "prune dry run: nothing removed" "$([ -f "$store/$only1" ]; echo $?)"
prune --keep 1 --delete
expect_eq "prune --delete: status" "$status" 0
expect_eq "prune --delete: what it removed" "$(cat "$work/out")" "$only1 8"
check "prune --delete: the object is gone" "$([ ! -e "$store/$only1" ]; echo $?)"
expect_eq "prune --delete: the objects of build 2 stay" "$(find "$store/objects" -type f | wc -l)" 2
pub check --store "$(w "$store")" --channel stable --pubkey "$pubkey"
expect_eq "check after prune: status" "$status" 0

# A build signed with another key than the one of the channel's manifest is refused before anything is written,
# and so is a key file that holds only the public key (keygen's output saved); the store stays as it was. Windows
# files have no POSIX mode: there the key file's mode is not checked. --new-key then changes the key on purpose.
pub keygen "$(w "$work/other.key")"
expect_eq "other key: keygen's status" "$status" 0
otherpub=$(head -c 44 "$work/out")
printf '%s\n' "$pubkey" >"$work/publisher.pub"
printf 'build 3\n' >"$game/Data/build.txt"
build3() {  # key file, more flags
  local key=$1
  shift
  pub build --game "$(w "$game")" --store "$(w "$store")" --channel stable --build 3 --key "$(w "$key")" \
    --created 2024-05-01 "$@"
}
before=$(tree)
build3 "$work/other.key"
expect_eq "another key: status" "$status" 1
expect_eq "another key: the message" "$(grep -cF "(build 2): the current manifest verifies with none of the given keys (the public keys of --key, $otherpub): подпись манифеста не сходится — файл подменён или ключ не тот. The updaters in players' hands" "$work/err")" 1
expect_eq "another key: the way to change the key on purpose" "$(grep -cF "add --new-key $otherpub" "$work/err")" 1
expect_eq "another key: the store as it was" "$(tree)" "$before"
build3 "$work/publisher.pub"
expect_eq "a public key file: status" "$status" 1
expect_eq "a public key file: the message" \
  "$(grep -cF "$(w "$work/publisher.pub") holds a bare 44-character key, with no '#' line before it" "$work/err")" 1
expect_eq "a public key file: the store as it was" "$(tree)" "$before"
build3 "$work/other.key" --new-key "$otherpub"
expect_eq "--new-key: status" "$status" 0
expect_eq "--new-key: says the key changes" "$(grep -cF "the key of stable/win changes to $otherpub with build 3" "$work/err")" 1
pub check --store "$(w "$store")" --channel stable --pubkey "$otherpub"
expect_eq "--new-key: check with the new key" "$status" 0

# Chunk indexes above a small threshold: a mixed file stored gzip one member per chunk, a random one raw, each with
# its index; check verifies them, a rebuild takes them up again, and a missing index is a problem of the store.
chunked=$work/chunked
cstore=$work/cstore
mkdir -p "$chunked/Data"
(head -c 600000 /dev/urandom; seq 1 150000; head -c 600000 /dev/urandom) >"$chunked/Data/big.pak"
head -c 1500000 /dev/urandom >"$chunked/Data/noise.pak"
printf 'small\n' >"$chunked/Data/small.txt"
cbuild() {  # number
  pub build --game "$(w "$chunked")" --store "$(w "$cstore")" --channel stable --build "$1" \
    --key "$(w "$work/publisher.key")" --created 2024-05-01 --chunk-threshold 262144
  expect_eq "chunked build $1: status" "$status" 0
}
# Each entry as "path enc index-sha", and the object of one path.
entries() {
  python3 - "$cstore/channels/stable/win.json" <<'PY'
import json, sys
m = json.loads(json.load(open(sys.argv[1]))["payload"])
for e in m["files"]:
    print(e["p"], e["enc"], " ".join(x["sha"] for x in e.get("cx", [])))
PY
}
object_of() {  # path
  python3 -c "
import json
m = json.loads(json.load(open('$cstore/channels/stable/win.json'))['payload'])
print(next(e['sha'] for e in m['files'] if e['p'] == '$1'))"
}
cbuild 1
first=$(entries)
expect_eq "chunked build: which entries have an index" "$(awk '{print $1, $2, NF}' <<<"$first")" \
  "$(printf 'Data/big.pak gz 3\nData/noise.pak raw 3\nData/small.txt raw 2')"
expect_eq "chunked build: the message counts the indexes" \
  "$(grep -c ', 2 chunk indexes (.* KiB, 2 new)' "$work/err")" 1
bigsha=$(object_of Data/big.pak)
check "chunked build: the gzip object is one member per chunk and decodes whole to the file" "$(python3 - \
  "$cstore/objects/${bigsha:0:2}/$bigsha" "$chunked/Data/big.pak" <<'PY'
import sys, zlib
data, want = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
members, out = 0, b""
while data:
    d = zlib.decompressobj(31)
    out += d.decompress(data) + d.flush()
    data = d.unused_data
    members += 1
print(0 if members > 10 and out == want else 1)
PY
)"
pub check --store "$(w "$cstore")" --channel stable --pubkey "$pubkey"
expect_eq "check of the chunked build: status" "$status" 0
expect_eq "check of the chunked build: the indexes checked" \
  "$(grep -c 'and 2 chunk indexes checked, problems found: 0' "$work/err")" 1
cbuild 2
expect_eq "chunked rebuild: the same objects and indexes" "$(entries)" "$first"
expect_eq "chunked rebuild: nothing new" "$(grep -c ', 0 new (0.0 MiB), 2 chunk indexes (.* KiB, 0 new)' "$work/err")" 1
bigindex=$(awk '$1 == "Data/big.pak" {print $3}' <<<"$first")
rm "$cstore/objects/${bigindex:0:2}/$bigindex"
pub check --store "$(w "$cstore")" --channel stable --pubkey "$pubkey"
expect_eq "check without an index: status" "$status" 1
expect_eq "check without an index: names the entry and the index" \
  "$(grep -c "^Data/big.pak (chunk index objects/${bigindex:0:2}/$bigindex of object objects/${bigsha:0:2}/$bigsha): cannot be read: " "$work/err")" 1

finish
