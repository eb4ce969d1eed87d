#!/usr/bin/env bash
# End-to-end runs of the Windows tarv-update.exe under Wine against stores served from the Linux side: the
# version, a fresh install, a channel check with its exact launcher lines, an update with Russian text through a
# pipe, the offline outcomes, two updaters on one game directory, a running engine blocking the update,
# Ctrl+C during the manifest fetch, an object body longer than announced, a manifest body that stalls, a signed
# manifest whose path Windows reads as the player's file, kills at kill points of an update and a failed install,
# the player's file at a path that a new build adds, layout changes between
# builds, a game directory on another volume, a player's file where a directory must go, a state file that is a
# directory, a file held open by another program for a moment and for good, and a folder that the new build only
# moves. Every run of the updater has a time limit.
set -euo pipefail

usage() {
  echo "usage: $0 --exe tarv-update.exe --faulty tarv-update-faulty.exe --hold tarv-hold.exe --test-store tarv-test-store --make-store tarv-make-store --version V" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --exe) exe=$2 ;;
    --faulty) faulty=$2 ;;
    --hold) hold=$2 ;;
    --test-store) test_store=$2 ;;
    --make-store) make_store=$2 ;;
    --version) version=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "${exe:-}" ] && [ -n "${faulty:-}" ] && [ -n "${hold:-}" ] && [ -n "${test_store:-}" ] && [ -n "${make_store:-}" ] && [ -n "${version:-}" ] || usage

. "$(dirname "$0")/common.sh"

# A store served over loopback HTTP by the Linux test store.
store=$work/store
mkdir -p "$store"
"$test_store" --dir "$store" --log "$work/store.log" >"$work/store.url" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/store.url" ] && break; sleep 0.1; done
url=$(head -1 "$work/store.url")
[ -n "$url" ] || { echo "the test store did not start" >&2; exit 1; }

# A server that accepts connections and never answers: a run stays in its manifest fetch.
silent_port_file=$work/silent.port
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True:
    c, _ = s.accept(); held.append(c)
    open(sys.argv[2], "w").write("connected")
' "$silent_port_file" "$work/silent.connected" &
pids+=($!)
for _ in $(seq 100); do [ -s "$silent_port_file" ] && break; sleep 0.1; done
silent=http://127.0.0.1:$(cat "$silent_port_file")
# A port nobody listens on.
closed=http://127.0.0.1:$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# Builds of a sample game; the updater lives in game/tarv-update/ and takes the game directory from its own path.
src=$work/source
mkdir -p "$src/engine" "$src/Data/Текстуры" "$src/Data/Old"
printf 'MZ engine build 1\n' >"$src/engine/openmw.exe"
seq 1 100000 >"$src/Data/world.txt"
head -c 300000 /dev/urandom >"$src/Data/Текстуры/камень.dds"
echo "retired in build 2" >"$src/Data/Old/legacy.txt"
echo "[game]" >"$src/settings.ini"
"$make_store" --from "$src" --store "$store" --build 1 --created "2024-05-01"

install_updater() {  # game dir
  mkdir -p "$1/tarv-update"
  cp "$exe" "$1/tarv-update/tarv-update.exe"
}
run() {  # game dir, args...: stdout through a pipe to $work/out, stderr to $work/err, exit status in $status
  local game=$1
  shift
  set +o pipefail
  timeout -k 5 120 wine "$game/tarv-update/tarv-update.exe" "$@" </dev/null 2>"$work/err" | cat >"$work/out"
  status=${PIPESTATUS[0]}
  set -o pipefail
}
wait_bounded() {  # pid, seconds: waits for a background process, killing it when late; its exit status in $status
  for _ in $(seq $(($2 * 10))); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$1" 2>/dev/null && echo "process $1 did not end in $2 s" >&2
  status=0
  wait "$1" || status=$?
}
same_tree() {  # source dir, game dir
  diff -r -x .tarv-update -x tarv-update "$1" "$2" >"$work/diff" 2>&1
}

# 1. The version, nothing else.
game=$work/game
install_updater "$game"
run "$game" -version -machine -channel x
expect_eq "version: output" "$(cat "$work/out")" "$version"
expect_eq "version: status" "$status" 0
check "version: no state directory" "$([ ! -e "$game/.tarv-update" ]; echo $?)"

# 2. A fresh install in machine mode, the store given by flag.
run "$game" -machine -server "$url"
expect_eq "install: status" "$status" 0
expect_eq "install: last line" "$(tail -1 "$work/out")" "OK 1"
bad=$(grep -Ev '^(P (check|download|apply) [0-9]+ [0-9]+|S [^\n]+|OK 1)$' "$work/out" || true)
check "install: every line is a protocol line" "$([ -z "$bad" ]; echo $?)" "$bad"
same_tree "$src" "$game"
check "install: game files equal the build" $? "$(cat "$work/diff")"
check "install: server kept in config.json" "$(grep -q "\"server\":\"$url\"" "$game/.tarv-update/config.json"; echo $?)"

# 3. A channel check of a one-file game that is up to date: the launcher's lines, exactly.
solo=$work/solo
solo_src=$work/solo-source
mkdir -p "$solo_src"
echo "the only file of this game" >"$solo_src/readme.txt"
solo_size=$(stat -c %s "$solo_src/readme.txt")
"$make_store" --from "$solo_src" --store "$work/solo-store" --build 7 --channel solo --created "2024-06-01"
cp -r "$work/solo-store/." "$store/"
install_updater "$solo"
run "$solo" -machine -server "$url" -channel solo
expect_eq "solo install: status" "$status" 0
run "$solo" -machine
expect_eq "channel check: lines" "$(cat "$work/out")" "S Проверка обновлений
S Проверка файлов
P check $solo_size $solo_size
OK 7"
expect_eq "channel check: status" "$status" 0

# 4. An update in human mode through a pipe: the Russian report arrives as UTF-8, byte for byte.
seq 1 120000 >"$src/Data/world.txt"
echo "new in build 2" >"$src/Data/новое.txt"
rm -r "$src/Data/Old"
"$make_store" --from "$src" --store "$store" --build 2 --created "2024-05-02"
run "$game"
expect_eq "update: status" "$status" 0
expect_eq "update: final line" "$(tail -1 "$work/out" | tr '\r' '\n' | tail -1)" "Готово: сборка 2 (2024-05-02)"
same_tree "$src" "$game"
check "update: game files equal build 2, the dropped file gone" $? "$(cat "$work/diff")"
check "update: trash emptied" "$([ -z "$(ls -A "$game/.tarv-update/trash" 2>/dev/null)" ]; echo $?)"

# 5. Offline: with an installation the launcher may start the game; without one it is a failure.
run "$game" -machine -server "$closed"
expect_eq "offline: status" "$status" 2
check "offline: OFFLINE line" "$(grep -q '^OFFLINE нет связи с сервером обновлений' "$work/out"; echo $?)" "$(cat "$work/out")"
fresh=$work/fresh
install_updater "$fresh"
run "$fresh" -machine -server "$closed"
expect_eq "offline, nothing installed: status" "$status" 1
check "offline, nothing installed: E line" "$(grep -q '^E нет связи с сервером обновлений' "$work/out"; echo $?)" "$(cat "$work/out")"
run "$game" -machine -server "$url"
expect_eq "back online: status" "$status" 0

# 6. Two updaters on one game directory: the second is refused while the first holds the lock.
rm -f "$work/silent.connected"
wine "$game/tarv-update/tarv-update.exe" -machine -server "$silent" </dev/null >"$work/first.out" 2>&1 &
first=$!
pids+=($first)
for _ in $(seq 300); do [ -e "$work/silent.connected" ] && break; sleep 0.1; done
check "lock: the first updater is fetching" "$([ -e "$work/silent.connected" ]; echo $?)"
run "$game" -machine -server "$url"
expect_eq "lock: second updater's line" "$(cat "$work/out")" "E обновление уже идёт в другом окне"
expect_eq "lock: second updater's status" "$status" 1
kill "$first" 2>/dev/null || true
wait_bounded "$first" 30
run "$game" -machine -server "$url"
expect_eq "lock: after the first ends, the next run works" "$(tail -1 "$work/out")" "OK 2"

# 6b. A lock file that cannot be opened at all (a directory in its place) is not another window: the line names
# the state directory and the system's reason.
rm -f "$game/.tarv-update/lock"
mkdir "$game/.tarv-update/lock"
run "$game" -machine -server "$url"
expect_eq "lock unusable: status" "$status" 1
check "lock unusable: E line names the directory" \
  "$(grep -Eq '^E не открыть файл блокировки в каталоге .*game.\.tarv-update: .+ — каталог игры должен быть доступен для записи$' "$work/out"; echo $?)" \
  "$(cat "$work/out")"
rmdir "$game/.tarv-update/lock"

# 6c. The command line as the Windows build reads it: a word left over, a server or channel that cannot work are
# refused with status 2 and no protocol line, and nothing is stored; a bad address stored by an older updater ends
# the run as offline.
cp "$game/.tarv-update/config.json" "$work/config.kept"
for args in "-machine -root $game/My Game" "-machine -server ${url/#http/ftp}" "-machine -channel ../../b1/channels/stable"; do
  # shellcheck disable=SC2086
  run "$game" $args
  expect_eq "command line [$args]: status" "$status" 2
  expect_eq "command line [$args]: no protocol line" "$(cat "$work/out")" ""
  check "command line [$args]: the reason and the usage" \
    "$(grep -Eq '^(лишний аргумент|недопустимое значение) ' "$work/err" && grep -q '^Usage of ' "$work/err"; echo $?)" \
    "$(cat "$work/err")"
  check "command line [$args]: config.json unchanged" "$(cmp -s "$work/config.kept" "$game/.tarv-update/config.json"; echo $?)"
done
printf '{"server":"%s?x=1"}' "$url" >"$game/.tarv-update/config.json"
run "$game" -machine
expect_eq "stored bad server: status" "$status" 2
check "stored bad server: OFFLINE line names config.json" \
  "$(grep -q '^OFFLINE нет связи с сервером обновлений: в .*config\.json записан недопустимый адрес склада обновлений' "$work/out"; echo $?)" \
  "$(cat "$work/out")"
cp "$work/config.kept" "$game/.tarv-update/config.json"

# 7. The engine executable in use by a running program: the update waits for the game to close.
printf 'MZ engine build 3\n' >"$src/engine/openmw.exe"
"$make_store" --from "$src" --store "$store" --build 3 --created "2024-05-03"
cp "$hold" "$game/engine/openmw.exe"
rm -f "$work/engine.ready"
wine "$game/engine/openmw.exe" "$(winepath -w "$work/engine.ready")" </dev/null >/dev/null 2>&1 &
engine=$!
pids+=($engine)
for _ in $(seq 300); do [ -e "$work/engine.ready" ] && break; sleep 0.1; done
check "engine: the game is running" "$([ -e "$work/engine.ready" ]; echo $?)"
run "$game" -machine
expect_eq "engine: the run refuses" "$(tail -1 "$work/out")" "E игра ещё запущена (engine\\openmw.exe) — закройте её, и обновление продолжится"
expect_eq "engine: status" "$status" 1
kill "$engine" 2>/dev/null || true
wait_bounded "$engine" 30
run "$game" -machine
expect_eq "engine: after the game ends, the update goes through" "$(tail -1 "$work/out")" "OK 3"
same_tree "$src" "$game"
check "engine: game files equal build 3" $? "$(cat "$work/diff")"

# 8. Ctrl+C during the manifest fetch (Wine turns SIGINT into the console's Ctrl+C): the run is cancelled, every
# interrupt is absorbed, and with an installation present it ends as offline. Wine's WinHTTP lets the fetch run
# on to its 20 s header limit before the cancellation shows.
rm -f "$work/silent.connected"
wine "$game/tarv-update/tarv-update.exe" -machine -server "$silent" </dev/null >"$work/out" 2>"$work/err" &
fetching=$!
pids+=($fetching)
for _ in $(seq 300); do [ -e "$work/silent.connected" ] && break; sleep 0.1; done
sleep 0.3
kill -INT "$fetching"
sleep 0.3
kill -INT "$fetching"
wait_bounded "$fetching" 60
expect_eq "interrupt: status" "$status" 2
expect_eq "interrupt: lines" "$(cat "$work/out")" "S Проверка обновлений
OFFLINE нет связи с сервером обновлений: Get \"$silent/channels/stable/win.timestamp\": context canceled"

# 9. A store that sends more than the manifest announces: the raw object of settings.ini, 7 bytes, served with
# 4 MiB appended. The download stops one byte past the object and reports it corrupt; with the object put right,
# the next run installs.
sha=$(sha256sum "$src/settings.ini" | cut -d' ' -f1)
object=$store/objects/${sha:0:2}/$sha
cmp -s "$object" "$src/settings.ini"
check "oversized: settings.ini is stored raw" $?
head -c $((4 << 20)) /dev/zero >>"$object"
capped=$work/capped
install_updater "$capped"
run "$capped" -machine -server "$url"
expect_eq "oversized: status" "$status" 1
check "oversized: corrupt, not retried" "$(tail -1 "$work/out" | grep -q '^E не скачать settings.ini: скачанное не сходится с манифестом: .* ответил больше 7 байт$'; echo $?)" "$(tail -1 "$work/out")"
cp "$src/settings.ini" "$object"
run "$capped" -machine -server "$url"
expect_eq "oversized: with the object put right the run installs" "$(tail -1 "$work/out")" "OK 3"

# 10. A manifest whose body stops after its headers: the run gives up after the test build's 2 s idle limit and,
# with an installation present, the launcher may start the game.
stall_port_file=$work/stall.port
python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True:
    c, _ = s.accept(); c.recv(65536); held.append(c)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{")
' "$stall_port_file" &
pids+=($!)
for _ in $(seq 100); do [ -s "$stall_port_file" ] && break; sleep 0.1; done
stalling=http://127.0.0.1:$(cat "$stall_port_file")
run "$game" -machine -server "$stalling"
expect_eq "stalled manifest: status" "$status" 2
expect_eq "stalled manifest: lines" "$(cat "$work/out")" "S Проверка обновлений
OFFLINE нет связи с сервером обновлений: Get \"$stalling/channels/stable/win.timestamp\": no data received for 2 s"

# 11. A signed build whose path Windows would read as the player's session file: refused before anything changes.
mkdir -p "$game/mod"
printf 'player: Лена\nslot: 3\n' >"$game/mod/mp_session.yaml"
cp "$game/mod/mp_session.yaml" "$work/session.before"
cp "$game/.tarv-update/installed.json" "$work/installed.before"
hostile_build=4
for name in "mp_session.yaml." "mp_session.yaml "; do
  hostile_src=$work/hostile-source-$hostile_build
  cp -r "$src" "$hostile_src"
  mkdir -p "$hostile_src/mod"
  echo "from the store" >"$hostile_src/mod/$name"
  "$make_store" --from "$hostile_src" --store "$work/hostile-store" --build "$hostile_build" --channel hostile \
    --created "2024-05-04"
  cp -r "$work/hostile-store/." "$store/"
  run "$game" -machine -server "$url" -channel hostile
  expect_eq "hostile \"mod/$name\": E line" "$(tail -1 "$work/out")" "E недопустимый путь в манифесте: \"mod/$name\""
  expect_eq "hostile \"mod/$name\": status" "$status" 1
  cmp -s "$work/session.before" "$game/mod/mp_session.yaml"
  check "hostile \"mod/$name\": the player's session file is byte-identical" $?
  cmp -s "$work/installed.before" "$game/.tarv-update/installed.json"
  check "hostile \"mod/$name\": installed.json unchanged" $?
  check "hostile \"mod/$name\": only the player's file in mod/" "$([ "$(ls -A "$game/mod")" == mp_session.yaml ]; echo $?)" \
    "$(ls -A "$game/mod")"
  hostile_build=$((hostile_build + 1))
done
# Back on the stable channel, where the steps below continue from build 3, without the player's session file.
rm -r "$game/mod"
run "$game" -machine -server "$url" -channel stable
expect_eq "back on stable" "$(tail -1 "$work/out")" "OK 3"

# 12. Kills and failures during an update (a game of its own on another channel, updated by tarv-update-faulty.exe,
# which dies at the Nth directory created, rename or removal, or fails an operation as TARV_FAULT says): after each,
# a run with the store out of reach fails or finds the game exactly one build, and a run with the store back
# installs build 2. A file at a path that build 2 adds, put there by the player in another letter case, stops the
# run before any download.
kill_game=$work/kill
kill_src=$work/kill-source
publish_kill() {  # build
  "$make_store" --from "$kill_src/$1" --store "$work/kill-store" --build "$1" --channel kill --created "2024-08-0$1"
  cp -r "$work/kill-store/." "$store/"
}
mkdir -p "$kill_src/1/engine" "$kill_src/1/Data/Old" "$kill_src/1/Pack" "$kill_src/2/engine" "$kill_src/2/Data/New"
printf 'MZ engine 1\n' >"$kill_src/1/engine/openmw.exe"
printf 'MZ engine 2\n' >"$kill_src/2/engine/openmw.exe"
echo "volume=1" >"$kill_src/1/settings.ini"
echo "volume=2" >"$kill_src/2/settings.ini"
seq 1 20000 >"$kill_src/1/Data/world.txt"
seq 1 20000 >"$kill_src/2/Data/world.txt"
echo "dropped in build 2" >"$kill_src/1/Data/Old/legacy.txt"
echo "a directory in build 1" >"$kill_src/1/Pack/a.bin"
echo "a file in build 2" >"$kill_src/2/Pack"
for i in 1 2 3; do head -c 20000 /dev/urandom >"$kill_src/2/Data/New/n$i.esp"; done
kill_start() {  # a fresh game with build 1 installed and the player's save, build 2 in the store
  rm -rf "$kill_game"
  mkdir -p "$kill_game/tarv-update" "$kill_game/saves"
  cp "$faulty" "$kill_game/tarv-update/tarv-update.exe"
  echo "my save" >"$kill_game/saves/slot.sav"
  publish_kill 1
  run "$kill_game" -machine -server "$url" -channel kill
  check "kills: build 1 installed first" "$([ "$(tail -1 "$work/out")" == "OK 1" ]; echo $?)" \
    "status $status: $(cat "$work/out" "$work/err")"
  publish_kill 2
}
one_build() {  # dir of a build: the game is exactly that build and the player's save
  diff -r -x .tarv-update -x tarv-update -x saves "$1" "$kill_game" >"$work/diff" 2>&1 &&
    [ "$(cat "$kill_game/saves/slot.sav")" == "my save" ]
}
kill_start
TARV_FAULT_COUNTS="$(winepath -w "$work/kill.counts" 2>/dev/null)" run "$kill_game" -machine
expect_eq "kills: an update without faults" "$(tail -1 "$work/out")" "OK 2"
points=$(awk '$1=="mkdir"||$1=="rename"||$1=="remove"{n+=$2} END{print n}' "$work/kill.counts")
check "kills: the update has kill points" "$([ "${points:-0}" -gt 10 ]; echo $?)" "$points"
# Every fifth point, and the last: a Wine process start costs about a second.
for n in $(seq 1 5 "$points") "$points"; do
  kill_start
  TARV_FAULT=kill:$n run "$kill_game" -machine
  check "kill at $n of $points: the run died" "$([ "$status" -eq 137 ]; echo $?)" "status $status: $(cat "$work/out" "$work/err")"
  run "$kill_game" -machine -server "$closed"
  if [ "$status" -eq 2 ]; then
    built=$(grep -o '"build":[0-9]*' "$kill_game/.tarv-update/installed.json" | cut -d: -f2)
    one_build "$kill_src/$built"
    check "kill at $n: OFFLINE with the game exactly build $built" $? "$(cat "$work/diff")"
  else
    check "kill at $n: the offline run says the update was interrupted" \
      "$(grep -q '^E обновление было прервано' "$work/out"; echo $?)" "$(cat "$work/out")"
  fi
  run "$kill_game" -machine -server "$url"
  expect_eq "kill at $n: the next run installs build 2" "$(tail -1 "$work/out")" "OK 2"
  one_build "$kill_src/2"
  check "kill at $n: the game is build 2" $? "$(cat "$work/diff")"
done
kill_start
TARV_FAULT=fail:rename:1:EACCES:settings.ini run "$kill_game" -machine
check "a file that cannot be replaced: the run names it" \
  "$(grep -q '^E не заменить settings.ini: rename ' "$work/out"; echo $?)" "$(cat "$work/out")"
one_build "$kill_src/1"
check "a file that cannot be replaced: the install is undone" $? "$(cat "$work/diff")"
run "$kill_game" -machine -server "$closed"
expect_eq "a file that cannot be replaced: then offline" "$status" 2
kill_start
mkdir -p "$kill_game/Data/New"
echo "my plugin" >"$kill_game/Data/New/N1.ESP"
run "$kill_game" -machine
check "the player's file at a new path: refused" \
  "$(grep -q '^E не заменить Data/New/n1.esp: на этом месте лежит файл, которого не ставила ни одна сборка$' "$work/out"; echo $?)" \
  "$(cat "$work/out")"
expect_eq "the player's file at a new path: kept" "$(cat "$kill_game/Data/New/N1.ESP")" "my plugin"
check "the player's file at a new path: nothing fetched" \
  "$([ ! -e "$kill_game/.tarv-update/objects" ] || [ -z "$(ls -A "$kill_game/.tarv-update/objects")" ]; echo $?)"
state=$game/.tarv-update

# 13. Layout changes: a file becomes a directory and a directory of the build's files becomes a file, in one run;
# a longer leftover at a state file's temporary name is replaced by a file made afresh. (A host link planted
# there cannot stand for a Windows link: Wine follows it even when deleting.)
rm "$src/settings.ini"
mkdir -p "$src/settings.ini"
echo "[video]" >"$src/settings.ini/video.ini"
rm -r "$src/Data/Текстуры"
echo "now a file" >"$src/Data/Текстуры"
"$make_store" --from "$src" --store "$store" --build 4 --created "2024-05-04"
head -c 100000 /dev/zero >"$state/hashes.json.tmp"
run "$game" -machine
check "layout: status" "$([ "$status" -eq 0 ]; echo $?)" "$(cat "$work/out" "$work/err")"
same_tree "$src" "$game"
check "layout: game files equal build 4" $? "$(cat "$work/diff")"
check "layout: hashes.json written afresh" "$(head -c 1 "$state/hashes.json" | grep -q '{'; echo $?)"

# 14. A signed file where the player keeps a directory: refused before any download, the player's files kept.
mkdir -p "$game/userdata"
echo "my save" >"$game/userdata/slot1.sav"
echo "signed, but the player's name" >"$src/userdata"
"$make_store" --from "$src" --store "$store" --build 5 --created "2024-05-05"
run "$game" -machine
expect_eq "player's directory: line" "$(tail -1 "$work/out")" \
  "E не заменить userdata: в каталоге есть файлы, которых не ставила ни одна сборка"
expect_eq "player's directory: status" "$status" 1
expect_eq "player's directory: the save is kept" "$(cat "$game/userdata/slot1.sav")" "my save"
check "player's directory: nothing downloaded" "$([ ! -e "$state/objects" ] || [ -z "$(ls -A "$state/objects")" ]; echo $?)"

# 15. A directory of the game moved to another volume and left as a link (a junction to another drive on
# Windows; here a host link to tmpfs): its files are installed by copy, the old ones kept aside until replaced.
rm -r "$game/userdata"
rm "$src/userdata"
other=$(mktemp -d /dev/shm/tarv-wine-volume.XXXXXX)
cp -a "$game/Data/." "$other/"
rm -r "$game/Data"
ln -s "$other" "$game/Data"
seq 1 130000 >"$src/Data/world.txt"
echo "added on the other volume" >"$src/Data/сбоку.txt"
"$make_store" --from "$src" --store "$store" --build 6 --created "2024-05-06"
run "$game" -machine
check "other volume: status" "$([ "$status" -eq 0 ]; echo $?)" "$(cat "$work/out" "$work/err")"
cmp -s "$src/Data/world.txt" "$other/world.txt"
check "other volume: the replaced file is new" $?
check "other volume: nothing kept aside" "$([ -z "$(find "$other" -name '*.tarvold')" ]; echo $?)"
same_tree "$src" "$game"
check "other volume: game files equal build 6" $? "$(cat "$work/diff")"
rm -rf "$other"
rm "$game/Data"
cp -r "$src/Data" "$game/Data"

# 16. A file of the player's where the new build needs a directory: refused before any download, the file kept;
# once the player moves it, the build installs.
echo "my map notes" >"$game/Maps"
mkdir -p "$src/Maps"
echo "the first map" >"$src/Maps/world.map"
"$make_store" --from "$src" --store "$store" --build 7 --created "2024-05-07"
cp "$state/installed.json" "$work/installed.before"
run "$game" -machine
expect_eq "player's file in the way: line" "$(tail -1 "$work/out")" \
  "E не заменить Maps: на месте каталога лежит файл, которого не ставила ни одна сборка"
expect_eq "player's file in the way: status" "$status" 1
expect_eq "player's file in the way: the file is kept" "$(cat "$game/Maps")" "my map notes"
check "player's file in the way: nothing downloaded" "$([ ! -e "$state/objects" ] || [ -z "$(ls -A "$state/objects")" ]; echo $?)"
cmp -s "$work/installed.before" "$state/installed.json"
check "player's file in the way: installed.json unchanged" $?
rm "$game/Maps"
run "$game" -machine
expect_eq "player's file moved: line" "$(tail -1 "$work/out")" "OK 7"
same_tree "$src" "$game"
check "player's file moved: game files equal build 7" $? "$(cat "$work/diff")"

# 17. installed.json standing as a directory: one holding a file is named and stops the run with nothing
# changed; an empty one is removed and the run goes on.
rm "$state/installed.json"
mkdir "$state/installed.json"
echo "mine" >"$state/installed.json/notes.txt"
run "$game" -machine
check "state file as a directory: E line names it" \
  "$(grep -q '^E на месте файла .*installed\.json лежит каталог с файлами — уберите его, и обновление продолжится$' "$work/out"; echo $?)" \
  "$(cat "$work/out")"
expect_eq "state file as a directory: status" "$status" 1
expect_eq "state file as a directory: its file is kept" "$(cat "$state/installed.json/notes.txt")" "mine"
rm "$state/installed.json/notes.txt"
run "$game" -machine
expect_eq "empty directory at a state file: line" "$(tail -1 "$work/out")" "OK 7"
check "empty directory at a state file: installed.json written" "$([ -f "$state/installed.json" ]; echo $?)"

# 18. A file held open without delete sharing, as an antivirus scanner holds a fresh file for a moment (a game of
# its own on another channel): let go half a second after its staged file appears, the swap waits for it and the
# run installs. Held for longer than the updater waits, the run fails with the file named and the old file in
# place; once it is let go, the next run installs.
held_game=$work/held
held_src=$work/held-source
mkdir -p "$held_src/Data"
echo "build 1 of a scanned file" >"$held_src/Data/scanned.dat"
publish_held() {  # build
  "$make_store" --from "$held_src" --store "$work/held-store" --build "$1" --channel held --created "2024-07-0$1"
  cp -r "$work/held-store/." "$store/"
}
hold_open() {  # file, tarv-hold options...: holds the file from a program of its own, ready when this returns: holder
  rm -f "$work/held.ready"
  wine "$hold" "$(winepath -w "$work/held.ready")" "$(winepath -w "$1")" "${@:2}" </dev/null >/dev/null 2>&1 &
  holder=$!
  pids+=($holder)
  for _ in $(seq 300); do [ -e "$work/held.ready" ] && break; sleep 0.1; done
  check "held file: the holder is ready" "$([ -e "$work/held.ready" ]; echo $?)"
}
publish_held 1
install_updater "$held_game"
run "$held_game" -machine -server "$url" -channel held
expect_eq "held file: first install" "$(tail -1 "$work/out")" "OK 1"

echo "build 2 of a scanned file" >"$held_src/Data/scanned.dat"
publish_held 2
hold_open "$held_game/Data/scanned.dat" -until-staged
run "$held_game" -machine
expect_eq "held for a moment: status" "$status" 0
expect_eq "held for a moment: last line" "$(tail -1 "$work/out")" "OK 2"
expect_eq "held for a moment: the new file is in place" "$(cat "$held_game/Data/scanned.dat")" "build 2 of a scanned file"
wait_bounded "$holder" 30
expect_eq "held for a moment: the holder saw the staged file and let go" "$status" 0

echo "build 3 of a scanned file" >"$held_src/Data/scanned.dat"
publish_held 3
hold_open "$held_game/Data/scanned.dat"
run "$held_game" -machine
expect_eq "held for good: status" "$status" 1
check "held for good: E line" \
  "$(tail -1 "$work/out" | grep -q '^E не заменить Data/scanned\.dat: rename .*scanned\.dat .*-0-scanned\.dat: .'; echo $?)" \
  "$(cat "$work/out")"
expect_eq "held for good: the old file is in place" "$(cat "$held_game/Data/scanned.dat")" "build 2 of a scanned file"
check "held for good: the staged file is gone" "$([ ! -e "$held_game/Data/scanned.dat.tarvnew" ]; echo $?)"
kill "$holder" 2>/dev/null || true
wait_bounded "$holder" 30
run "$held_game" -machine
expect_eq "held for good: let go, the next run installs" "$(tail -1 "$work/out")" "OK 3"
same_tree "$held_src" "$held_game"
check "held for good: game files equal build 3" $? "$(cat "$work/diff")"

# 19. A folder that the new build only moves: its files are copied from where they stand and nothing is
# downloaded. The store no longer holds their objects, so any download of them would fail the run.
mkdir -p "$src/Архив"
mv "$src/Data" "$src/Архив/Data"
"$make_store" --from "$src" --store "$store" --build 8 --created "2024-05-08"
while IFS= read -r -d '' file; do
  sha=$(sha256sum "$file" | cut -d' ' -f1)
  rm -f "$store/objects/${sha:0:2}/$sha"
done < <(find "$src/Архив/Data" -type f -print0)
run "$game" -machine
expect_eq "moved folder: last line" "$(tail -1 "$work/out")" "OK 8"
check "moved folder: copied, not downloaded" \
  "$(grep -q '^S Копирование с диска: ' "$work/out" && ! grep -q '^S Загрузка' "$work/out"; echo $?)" "$(cat "$work/out")"
same_tree "$src" "$game"
check "moved folder: game files equal build 8" $? "$(cat "$work/diff")"

# 20. A store with a timestamp object, fetched through WinHTTP: an unchanged run is one conditional request for
# it and none for the manifest; with the timestamp lost the store reads as frozen, and the game may be started.
timed=$work/timed
timed_src=$work/timed-source
mkdir -p "$timed_src"
echo "a game with an expiry" >"$timed_src/readme.txt"
"$make_store" --from "$timed_src" --store "$work/timed-store" --build 3 --channel timed --created "2024-09-01" \
  --valid-days 7
cp -r "$work/timed-store/." "$store/"
install_updater "$timed"
run "$timed" -machine -server "$url" -channel timed
expect_eq "timestamp install: last line" "$(tail -1 "$work/out")" "OK 3"
# The channel requests of the next run as "PATH plain|conditional", from the store's log.
channel_requests() {  # log lines before the run
  tail -n +"$(($1 + 1))" "$work/store.log" |
    awk '$5 ~ "^/channels/" { print $5, ($7 == "-" ? "plain" : "conditional") }'
}
logged=$(wc -l <"$work/store.log")
run "$timed" -machine
expect_eq "timestamp unchanged: last line" "$(tail -1 "$work/out")" "OK 3"
expect_eq "timestamp unchanged: one conditional request, no manifest" "$(channel_requests "$logged")" \
  "/channels/timed/win.timestamp conditional"
rm "$store/channels/timed/win.timestamp"
run "$timed" -machine
expect_eq "timestamp lost: status" "$status" 2
expect_eq "timestamp lost: last line" "$(tail -1 "$work/out")" \
  "OFFLINE подписанная сборка на складе обновлений устарела: манифест обещает метку времени, а склад её не отдаёт — склад не обновляется или подменён"

finish
