#!/usr/bin/env bash
# Downloads of the Windows tarv-update.exe under Wine against the Linux test store: each case starts a store
# with its faults on the command line and reads the store's request log back. Resuming after a dropped
# connection and from the partial file of a killed run, a store ignoring the range, a corrupt object and a short
# body (neither retried), a missing object retried with its real pauses, parallel downloads of one request per
# object, Ctrl+C during a slowly flowing body, a proxy WinHTTP cannot use, an unchanged manifest answered
# 304 Not Modified, a manifest sent on by a redirect, whose validators are not kept, a disk that fills up
# during a download (tarv-update-faulty.exe), and a big file rebuilt from its installed copy by ranges, also
# after a run killed in the middle of it, and a store reached through a proxy, bypassing it by NO_PROXY and a
# proxy that is down. Every run of the updater has a time limit.
set -euo pipefail

usage() {
  echo "usage: $0 --exe tarv-update.exe --faulty tarv-update-faulty.exe --test-store tarv-test-store" \
    "--make-store tarv-make-store" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --exe) exe=$2 ;;
    --faulty) faulty=$2 ;;
    --test-store) test_store=$2 ;;
    --make-store) make_store=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "${exe:-}" ] && [ -n "${faulty:-}" ] && [ -n "${test_store:-}" ] && [ -n "${make_store:-}" ] || usage
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
# A wineserver started by a run below would hold that run's output open; start it (again) detached.
"$here/../../scripts/wine-prepare"

# A build with one large file, many small ones and a small raw one.
src=$work/source
mkdir -p "$src/Data/many"
# Large enough for several reads: Wine's WinHTTP returns a read only once the whole buffer (1 MiB) is filled.
head -c 3000000 /dev/urandom >"$src/Data/big.bin"
for i in $(seq 1 10); do head -c 20000 /dev/urandom >"$src/Data/many/f$i.bin"; done
echo "[game]" >"$src/settings.ini"
store=$work/store
"$make_store" --from "$src" --store "$store" --build 1 --created "2024-05-01"

object() {  # source file: its path in the store
  local sha
  sha=$(sha256sum "$src/$1" | cut -d' ' -f1)
  echo "/objects/${sha:0:2}/$sha"
}
partial() {  # game dir, source file: the partial file of its object, in its digest's folder
  local sha
  sha=$(sha256sum "$src/$2" | cut -d' ' -f1)
  echo "$1/.tarv-update/objects/${sha:0:2}/$sha.part"
}
big=$(object Data/big.bin)
big_stored=$(stat -c %s "$store$big")
ini=$(object settings.ini)

start_store() {  # case name, store dir, tarv-test-store flags...: sets url, log and store_pid
  log=$work/$1.log
  : >"$log"
  "$test_store" --dir "$2" --log "$log" "${@:3}" >"$work/$1.url" &
  store_pid=$!
  pids+=($store_pid)
  for _ in $(seq 100); do [ -s "$work/$1.url" ] && break; sleep 0.1; done
  url=$(head -1 "$work/$1.url")
  [ -n "$url" ] || { echo "the test store did not start" >&2; exit 1; }
}
stop_store() {
  kill "$store_pid" 2>/dev/null || true
  wait "$store_pid" 2>/dev/null || true
}
new_game() {  # name: a game directory with the updater and nothing installed
  game=$work/$1
  mkdir -p "$game/tarv-update"
  cp "$exe" "$game/tarv-update/tarv-update.exe"
}
run() {  # seconds: runs the updater of $game in machine mode on $url, out and err in files, status in $status
  status=0
  timeout -k 5 "$1" wine "$game/tarv-update/tarv-update.exe" -machine -server "$url" </dev/null >"$work/out" \
    2>"$work/err" || status=$?
  # A run that printed nothing at all tells why in the log: its status and what Wine wrote.
  [ -s "$work/out" ] || echo "run printed nothing: status $status; stderr: $(tail -5 "$work/err")" >&2
}
start_run() {  # runs the updater of $game in the background: run_pid
  wine "$game/tarv-update/tarv-update.exe" -machine -server "$url" </dev/null >"$work/out" 2>"$work/err" &
  run_pid=$!
  pids+=($run_pid)
}
wait_run() {  # seconds: waits for the background run, killing it when late; its status in $status
  for _ in $(seq $(($1 * 10))); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$run_pid" 2>/dev/null && echo "the run did not end in $1 s" >&2
  status=0
  wait "$run_pid" || status=$?
}
wait_partial() {  # file: waits up to 30 s until it holds some bytes; 0 when it does
  for _ in $(seq 300); do [ -s "$1" ] && { echo 0; return; }; sleep 0.1; done
  echo 1
}
ranges() {  # store path: the Range of each request for it, "-" for none, space-separated
  awk -v p="$1" '$5 == p { printf "%s%s", sep, $6; sep = " " }' "$log"
}
same_tree() {
  diff -r -x .tarv-update -x tarv-update "$src" "$game" >"$work/diff" 2>&1
}
last_line() { tail -1 "$work/out"; }

# 1. The connection drops after 120000 bytes of the large object: after the first pause the run asks for the
# rest and installs.
start_store dropped "$store" --fault "$big=drop=120000,times=1"
new_game dropped
run 120
expect_eq "dropped: status" "$status" 0
expect_eq "dropped: last line" "$(last_line)" "OK 1"
expect_eq "dropped: requests of the object" "$(ranges "$big")" "- bytes=120000-"
gap=$(awk -v p="$big" '$5 == p { if (t != "") print $1 - t; t = $1 }' "$log")
check "dropped: the retry waited its second" "$([ "${gap:-0}" -ge 950 ]; echo $?)" "gap: $gap ms"
same_tree
check "dropped: game files equal the build" $? "$(cat "$work/diff")"
stop_store

# 2. A run killed while the large object flows slowly leaves its partial file; the next normal run asks for the
# rest of it only and installs.
start_store killed "$store" --fault "$big=trickle=100,piece=65536,times=1"
new_game killed
start_run
part=$(partial "$game" Data/big.bin)
check "killed: the download is under way" "$(wait_partial "$part")"
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
"$here/../../scripts/wine-prepare"
held=$(stat -c %s "$part" 2>/dev/null || echo 0)
check "killed: a partial file is left" "$([ "$held" -gt 0 ] && [ "$held" -lt "$big_stored" ]; echo $?)" "$held bytes"
run 120
expect_eq "killed: next run's status" "$status" 0
expect_eq "killed: next run's last line" "$(last_line)" "OK 1"
expect_eq "killed: the next run resumes at the partial file's end" "$(ranges "$big")" "- bytes=$held-"
same_tree
check "killed: game files equal the build" $? "$(cat "$work/diff")"
stop_store

# 3. A store that ignores the range: its whole answer replaces the partial file's bytes.
start_store ignored "$store" --fault "$big=ignore-range"
new_game ignored
mkdir -p "$(dirname "$(partial "$game" Data/big.bin)")"
head -c 30000 /dev/zero | tr '\0' x >"$(partial "$game" Data/big.bin)"
run 120
expect_eq "range ignored: status" "$status" 0
expect_eq "range ignored: the one request asked for the rest" "$(ranges "$big")" "bytes=30000-"
same_tree
check "range ignored: game files equal the build" $? "$(cat "$work/diff")"
stop_store

# 4. A corrupt object and a body that ends early: reported at once, never retried, nothing installed.
bad_store=$work/bad-store
cp -r "$store" "$bad_store"
printf '[gamf]\n' >"$bad_store$ini"
start_store corrupt "$bad_store"
new_game corrupt
run 120
expect_eq "corrupt: status" "$status" 1
expect_eq "corrupt: E line" "$(last_line)" "E не скачать settings.ini: скачанное не сходится с манифестом"
expect_eq "corrupt: one request" "$(ranges "$ini")" "-"
check "corrupt: nothing installed" "$([ ! -e "$game/settings.ini" ]; echo $?)"
stop_store

start_store short "$store" --fault "$big=short,drop=$((big_stored / 2))"
new_game short
run 120
expect_eq "short body: status" "$status" 1
check "short body: E line" "$(last_line | grep -q '^E не скачать Data/big.bin: скачанное не сходится с манифестом'; echo $?)" \
  "$(last_line)"
expect_eq "short body: one request" "$(ranges "$big")" "-"
check "short body: nothing installed" "$([ ! -e "$game/Data/big.bin" ]; echo $?)"
stop_store

# 5. An object the store does not have: tried four times with pauses of 1, 4 and 9 s between, then reported.
start_store missing "$store" --fault "$ini=status=404"
new_game missing
run 120
expect_eq "404: status" "$status" 1
expect_eq "404: E line" "$(last_line)" "E не скачать settings.ini: $url$ini ответил 404 Not Found"
expect_eq "404: four requests" "$(ranges "$ini")" "- - - -"
gaps=$(awk -v p="$ini" '$5 == p { if (t != "") printf "%s%d", sep, $1 - t; sep = " "; t = $1 }' "$log")
check "404: pauses of at least 1, 4 and 9 s" "$(echo "$gaps" | awk '{ exit !(NF == 3 && $1 >= 950 && $2 >= 3950 && $3 >= 8950) }'; echo $?)" \
  "gaps (ms): $gaps"
stop_store

# 6. A fresh install of many slowly flowing objects: four downloads at once, one request for each object.
faults=()
for i in $(seq 1 10); do faults+=(--fault "$(object "Data/many/f$i.bin")=trickle=50"); done
start_store parallel "$store" "${faults[@]}"
new_game parallel
run 180
expect_eq "parallel: status" "$status" 0
expect_eq "parallel: last line" "$(last_line)" "OK 1"
objects=$(cd "$store" && find objects -type f | sort | sed 's|^|/|')
requested=$(awk '$5 ~ /^\/objects\// { print $5 }' "$log" | sort)
expect_eq "parallel: each object requested once" "$requested" "$objects"
expect_eq "parallel: most requests at once" "$(awk 'm < $3 { m = $3 } END { print m }' "$log")" 4
same_tree
check "parallel: game files equal the build" $? "$(cat "$work/diff")"
stop_store

# 7. Ctrl+C while the large object flows slowly (Wine's WinHTTP would not end a read that waits for data): the
# run stops, and a cancelled download is a failure even with an installation present.
start_store interrupted "$store" --fault "$big=trickle=200,piece=65536"
new_game interrupted
mkdir -p "$game/.tarv-update"
echo '{}' >"$game/.tarv-update/installed.json"
start_run
check "interrupt: the download is under way" "$(wait_partial "$(partial "$game" Data/big.bin)")"
kill -INT "$run_pid"
wait_run 60
expect_eq "interrupt: status" "$status" 1
check "interrupt: E line" "$(last_line | grep -q '^E '; echo $?)" "$(cat "$work/out")"
check "interrupt: the object is not installed" "$([ ! -e "$game/Data/big.bin" ]; echo $?)"
stop_store

# 8. A SOCKS proxy, which WinHTTP cannot use, for a store that is not on loopback: refused by name before any
# connection, and with an installation present the launcher may start the game.
game=$work/dropped
url=http://store.invalid
status=0
http_proxy=socks5://127.0.0.1:1080 timeout -k 5 60 wine "$game/tarv-update/tarv-update.exe" -machine -server "$url" \
  </dev/null >"$work/out" 2>"$work/err" || status=$?
expect_eq "socks proxy: status" "$status" 2
expect_eq "socks proxy: lines" "$(cat "$work/out")" "S Проверка обновлений
OFFLINE нет связи с сервером обновлений: Get \"$url/channels/stable/win.timestamp\": прокси из HTTP_PROXY со схемой socks5:// не поддерживается: сборка для Windows работает только с прокси http://"

# 9. A second run on an unchanged store asks with the kept envelope's ETag (WinHTTP sends it as given), the store
# answers 304 Not Modified, and the kept envelope, verified again, gives the same result; the file stays as it was.
start_store conditional "$store"
new_game conditional
run 120
expect_eq "conditional: first run" "$(last_line)" "OK 1"
kept=$game/.tarv-update/envelope
check "conditional: the envelope is kept" "$([ -s "$kept" ]; echo $?)"
cp "$kept" "$work/kept.before"
kept_time=$(stat -c %y "$kept")
run 120
expect_eq "conditional: status" "$status" 0
expect_eq "conditional: unchanged run" "$(last_line)" "OK 1"
etag=$(head -1 "$kept" | python3 -c 'import json, sys; print(json.loads(sys.stdin.readline())["etag"])')
expect_eq "conditional: validators of each manifest request" \
  "$(awk '$5 == "/channels/stable/win.json" { printf "%s%s", sep, $7; sep = " " }' "$log")" "- $etag"
check "conditional: the kept envelope is not rewritten" \
  "$(cmp -s "$kept" "$work/kept.before" && [ "$(stat -c %y "$kept")" = "$kept_time" ]; echo $?)"
stop_store

kept_validators() {  # the ETag and Last-Modified of the kept envelope's head line, one line each
  head -1 "$kept" | python3 -c 'import json, sys; h = json.loads(sys.stdin.readline()); print(h["etag"]); print(h["lastModified"])'
}
sent_validators() {  # log: for each manifest request "none", or "sent" when it carried If-None-Match or If-Modified-Since
  awk '$5 == "/channels/stable/win.json" { printf "%s%s", sep, ($7 == "-" && $8 == "-") ? "none" : "sent"; sep = " " }' "$1"
}

# 10. A store that sends the manifest on to another one with the same files, both with ETag and Last-Modified:
# the manifest is verified and its envelope kept, but without the other store's validators, so the next run
# sends them to neither store. Answered directly by that other store, its validators are kept and sent.
start_store mirror "$store" --last-modified
mirror_url=$url mirror_log=$log mirror_pid=$store_pid
start_store redirecting "$store" --last-modified \
  --fault "/channels/stable/win.json=status=302,location=$mirror_url/channels/stable/win.json"
new_game redirected
run 120
expect_eq "redirected: first run" "$(last_line)" "OK 1"
kept=$game/.tarv-update/envelope
check "redirected: the envelope is kept" "$([ -s "$kept" ]; echo $?)"
expect_eq "redirected: kept without validators" "$(kept_validators)" ""
run 120
expect_eq "redirected: second run" "$(last_line)" "OK 1"
expect_eq "redirected: validators sent to the redirecting store" "$(sent_validators "$log")" "none none"
expect_eq "redirected: validators sent to the other store" "$(sent_validators "$mirror_log")" "none none"
stop_store

url=$mirror_url log=$mirror_log store_pid=$mirror_pid
new_game direct
run 120
expect_eq "direct: first run" "$(last_line)" "OK 1"
kept=$game/.tarv-update/envelope
check "direct: ETag and Last-Modified kept" "$([ "$(kept_validators | grep -c .)" -eq 2 ]; echo $?)" "$(kept_validators)"
run 120
expect_eq "direct: second run" "$(last_line)" "OK 1"
expect_eq "direct: validators of the other store's manifest requests" "$(sent_validators "$log")" "none none none sent"
expect_eq "direct: If-Modified-Since as kept" \
  "$(awk '$5 == "/channels/stable/win.json" && $8 != "-"' "$log" | tail -1 | cut -d' ' -f8-)" \
  "$(kept_validators | tail -1)"
stop_store

# 11. The disk fills up while the large (gz) object arrives: the second write to its partial file, or to its
# decoded content, fails as on a full disk (only its files: the small objects are filed by then). The run stops
# at once with that write's error after one request, neither retried nor taken for a corrupt object, and keeps
# the stored bytes; the next run, with room again, asks only for the rest and installs.
big_sha=$(sha256sum "$src/Data/big.bin" | cut -d' ' -f1)
for file in part tmp; do
  start_store "full-$file" "$store"
  new_game "full-$file"
  cp "$faulty" "$game/tarv-update/tarv-update.exe"
  TARV_FAULT="fail:write:2:ENOSPC:$big_sha.$file" run 120
  expect_eq "full disk ($file): status" "$status" 1
  check "full disk ($file): E line is the write's error" \
    "$(last_line | grep -Eq "^E не скачать Data/big\.bin: write .*[\\/]objects[\\/]${big_sha:0:2}[\\/]$big_sha\.$file: .+"; echo $?)" \
    "$(cat "$work/out")"
  check "full disk ($file): not corrupt" "$(last_line | grep -vq 'не сходится'; echo $?)" "$(last_line)"
  expect_eq "full disk ($file): one request" "$(ranges "$big")" "-"
  part=$(partial "$game" Data/big.bin)
  held=$(stat -c %s "$part" 2>/dev/null || echo 0)
  check "full disk ($file): the stored bytes are kept" "$([ "$held" -gt 0 ]; echo $?)" "$held bytes"
  check "full disk ($file): no decoded leftover" "$([ ! -e "${part%.part}.tmp" ]; echo $?)"
  cp "$exe" "$game/tarv-update/tarv-update.exe"
  run 120
  expect_eq "full disk ($file): next run" "$(last_line)" "OK 1"
  expect_eq "full disk ($file): the next run resumes after the bytes kept" "$(ranges "$big")" "- bytes=$held-"
  same_tree
  check "full disk ($file): game files equal the build" $? "$(cat "$work/diff")"
  stop_store
done

# 12. A big file with a chunk index, changed inside: rebuilt from the installed copy with range requests (WinHTTP,
# positioned reads of the seed), nothing of it fetched whole; then a store that answers the index's range with
# the whole body: the object is fetched whole instead, and the result is the same.
chunk_src=$work/chunk-source
chunk_store=$work/chunk-store
mkdir -p "$chunk_src/Data"
python3 -c '
import random, sys
r = random.Random(7)
parts = [r.randbytes(150000) if i % 4 else (b"quest torch " * 5000) for i in range(21)]
sys.stdout.buffer.write(b"".join(parts)[:3000000])
' >"$chunk_src/Data/archive.pak"
echo "[game]" >"$chunk_src/settings.ini"
"$make_store" --from "$chunk_src" --store "$chunk_store" --build 1 --created "2024-09-01" --chunk-threshold 1000000
installed_build=1
for fault in none ignore; do
  start_store "chunked-$fault" "$chunk_store"
  new_game "chunked-$fault"
  run 120
  expect_eq "chunked ($fault): first install" "$(last_line)" "OK $installed_build"
  python3 - "$chunk_src/Data/archive.pak" "$fault" <<'PY'
import sys
p, fault = sys.argv[1], sys.argv[2]
b = bytearray(open(p, "rb").read())
b[1500000:1565536] = bytes((i * 31 + (7 if fault == "none" else 9)) % 256 for i in range(65536))
open(p, "wb").write(bytes(b))
PY
  build=$((installed_build + 1))
  installed_build=$build
  "$make_store" --from "$chunk_src" --store "$chunk_store" --build "$build" --created "2024-09-0$build" \
    --chunk-threshold 1000000
  chunk_object=$(sha256sum "$chunk_src/Data/archive.pak" | cut -d' ' -f1)
  chunk_object=/objects/${chunk_object:0:2}/$chunk_object
  chunk_index=$(python3 -c '
import json, sys
env = json.load(open(sys.argv[1]))
m = json.loads(env["payload"])
e = [f for f in m["files"] if f["p"] == "Data/archive.pak"][0]
sha = e["cx"][0]["sha"]
print("/objects/%s/%s" % (sha[:2], sha))
' "$chunk_store/channels/stable/win.json")
  if [ "$fault" = ignore ]; then
    stop_store
    start_store chunked-whole "$chunk_store" --fault "$chunk_index=ignore-range"
  fi
  run 120
  expect_eq "chunked ($fault): update" "$(last_line)" "OK $build"
  diff -r -x .tarv-update -x tarv-update "$chunk_src" "$game" >"$work/diff" 2>&1
  check "chunked ($fault): game files equal the build" $? "$(cat "$work/diff")"
  requests=$(ranges "$chunk_object")
  if [ "$fault" = none ]; then
    check "chunked: the big object only by ranges" "$(echo " $requests " | grep -vq ' - '; echo $?)" "$requests"
    fetched=$(echo "$requests" | tr ' ' '\n' | awk -F'[=-]' '/bytes=/ { n += $3 - $2 + 1 } END { print n + 0 }')
    check "chunked: about what changed was fetched" "$([ "$fetched" -gt 0 ] && [ "$fetched" -lt 750000 ]; echo $?)" \
      "$fetched bytes in: $requests"
  else
    expect_eq "chunked (whole): the big object whole" "$requests" "-"
  fi
  stop_store
done


# 13. A rebuild killed at its third write (tarv-update-faulty.exe) leaves its output; the next normal run takes
# the chunks it had from it and the installed copy (positioned writes from several workers, read back through
# the same handle) and fetches by ranges only, nothing whole, and leaves no rebuild file behind.
start_store chunked-kill "$chunk_store"
python3 - "$chunk_src/Data/archive.pak" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
for at in (400000, 1200000, 2500000):
    b[at:at + 40000] = bytes((i * 13 + at) % 251 for i in range(40000))
open(p, "wb").write(bytes(b))
PY
build=$((installed_build + 1))
"$make_store" --from "$chunk_src" --store "$chunk_store" --build "$build" --created "2024-09-0$build" \
  --chunk-threshold 1000000
chunk_object=$(sha256sum "$chunk_src/Data/archive.pak" | cut -d' ' -f1)
cp "$faulty" "$game/tarv-update/tarv-update.exe"
TARV_FAULT="kill:3:write:.rebuild" run 120
expect_eq "chunked kill: the run dies at the write" "$status" 137
check "chunked kill: its output stays" \
  "$([ -s "$game/.tarv-update/objects/${chunk_object:0:2}/$chunk_object.rebuild" ]; echo $?)" \
  "$(ls -R "$game/.tarv-update/objects")"
cp "$exe" "$game/tarv-update/tarv-update.exe"
run 120
expect_eq "chunked kill: the next run" "$(last_line)" "OK $build"
diff -r -x .tarv-update -x tarv-update "$chunk_src" "$game" >"$work/diff" 2>&1
check "chunked kill: game files equal the build" $? "$(cat "$work/diff")"
requests=$(ranges "/objects/${chunk_object:0:2}/$chunk_object")
check "chunked kill: the big object only by ranges" "$(echo " $requests " | grep -vq ' - '; echo $?)" "$requests"
check "chunked kill: no rebuild file left" \
  "$(find "$game/.tarv-update" -name '*.rebuild*' | grep -q .; [ $? -ne 0 ]; echo $?)" \
  "$(find "$game/.tarv-update" -name '*.rebuild*')"
stop_store

# 14. A store named by a host name that only the proxy resolves (loopback addresses never go through one): the
# run reaches it through HTTP_PROXY, and the proxy's log shows the manifest and the objects. NO_PROXY naming that
# host sends the run to it directly, where the name does not resolve; a proxy that is down leaves the store out
# of reach. Both with the installation present: OFFLINE and status 2.
start_store proxied "$store"
store_port=${url##*:}
proxy_log=$work/proxy.log
: >"$proxy_log"
python3 "$here/forward_proxy.py" --log "$proxy_log" --port-file "$work/proxy.port" &
proxy_pid=$!
pids+=($proxy_pid)
for _ in $(seq 100); do [ -s "$work/proxy.port" ] && break; sleep 0.1; done
proxy_port=$(cat "$work/proxy.port")
new_game proxied
url=http://store.tarv.invalid:$store_port
HTTP_PROXY=http://127.0.0.1:$proxy_port run 120
expect_eq "proxy: status" "$status" 0
expect_eq "proxy: last line" "$(last_line)" "OK 1"
same_tree
check "proxy: game files equal the build" $? "$(cat "$work/diff")"
for path in /channels/stable/win.json "$big" "$ini"; do
  check "proxy: its log shows $path" "$(grep -qx "GET $url$path HTTP/1.1" "$proxy_log"; echo $?)" "$(cat "$proxy_log")"
done
seen=$(wc -l <"$proxy_log")
NO_PROXY=store.tarv.invalid HTTP_PROXY=http://127.0.0.1:$proxy_port run 60
expect_eq "no_proxy: status" "$status" 2
expect_eq "no_proxy: lines" "$(cat "$work/out")" "S Проверка обновлений
OFFLINE нет связи с сервером обновлений: Get \"$url/channels/stable/win.timestamp\": ERROR_WINHTTP_NAME_NOT_RESOLVED: не найден адрес сервера"
expect_eq "no_proxy: nothing through the proxy" "$(wc -l <"$proxy_log")" "$seen"
kill "$proxy_pid"
wait "$proxy_pid" 2>/dev/null || true
HTTP_PROXY=http://127.0.0.1:$proxy_port run 60
expect_eq "proxy down: status" "$status" 2
expect_eq "proxy down: lines" "$(cat "$work/out")" "S Проверка обновлений
OFFLINE нет связи с сервером обновлений: Get \"$url/channels/stable/win.timestamp\": ERROR_WINHTTP_CANNOT_CONNECT: сервер не принимает соединение"
stop_store

finish
