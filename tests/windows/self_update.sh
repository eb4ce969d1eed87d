#!/usr/bin/env bash
# The Windows updater updates itself under Wine: a game ships tarv-update.exe in its tarv-update folder, build 2
# replaces it with the next release, and the build-1 updater, started from the game folder, installs that build
# while it runs. The new one then runs from the game folder, finds the game current and empties the trash.
# Once with the test-key updater as it is, once with tarv-update-faulty.exe refusing to delete its replaced file
# as Windows refuses to delete a running program's file (Wine need not refuse), so that the old one waits in the
# trash for the new one's run. The store is served from the Linux side.
set -euo pipefail

usage() {
  echo "usage: $0 --exe tarv-update.exe --next tarv-update-next.exe --next-version V --faulty tarv-update-faulty.exe --test-store tarv-test-store --make-store tarv-make-store" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --exe) exe=$2 ;;
    --next) next=$2 ;;
    --next-version) next_version=$2 ;;
    --faulty) faulty=$2 ;;
    --test-store) test_store=$2 ;;
    --make-store) make_store=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "${exe:-}" ] && [ -n "${next:-}" ] && [ -n "${next_version:-}" ] && [ -n "${faulty:-}" ] &&
  [ -n "${test_store:-}" ] && [ -n "${make_store:-}" ] || usage

. "$(dirname "$0")/common.sh"

store=$work/store
mkdir -p "$store"
"$test_store" --dir "$store" >"$work/store.url" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/store.url" ] && break; sleep 0.1; done
url=$(head -1 "$work/store.url")
[ -n "$url" ] || { echo "the test store did not start" >&2; exit 1; }

start() {  # the updater to start, args...: stdout through a pipe to $work/out, stderr to $work/err, status in $status
  local updater=$1
  shift
  set +o pipefail
  timeout -k 5 120 wine "$updater" "$@" </dev/null 2>"$work/err" | cat >"$work/out"
  status=${PIPESTATUS[0]}
  set -o pipefail
}
# Status 66 with no output is 0xC0000142 (STATUS_DLL_INIT_FAILED): Wine's loader could not initialise one of the
# system DLLs, before any of the updater's code ran. On CI's loaded machine that happened once. It is started
# again, once, with Wine's errors shown, so that a repeat says which DLL and why.
run() {  # as start
  start "$@"
  if [ "$status" -eq 66 ] && [ ! -s "$work/out" ]; then
    echo "note Wine could not start $(basename "$1") (status 66, a system DLL failed to initialise); again:"
    sed 's/^/     /' "$work/err"
    WINEDEBUG=err+all start "$@"
    grep -m 20 '^[0-9a-f]*:err:' "$work/err" | sed 's/^/     /' || true
  fi
}
details() { printf 'status %s\n%s\n%s' "$status" "$(cat "$work/out")" "$(cat "$work/err")"; }

self_update() {  # channel, the updater that build 1 ships, TARV_FAULT of the replacing run, trash rule (kept|either)
  local channel=$1 shipped=$2 fault=$3 rule=$4
  local game=$work/$channel/game src=$work/$channel/source
  local updater=$game/tarv-update/tarv-update.exe
  local t="$channel:"
  for n in 1 2; do
    mkdir -p "$src/$n/tarv-update" "$src/$n/Data"
    echo "the world of build $n" >"$src/$n/Data/world.txt"
  done
  cp "$shipped" "$src/1/tarv-update/tarv-update.exe"
  cp "$next" "$src/2/tarv-update/tarv-update.exe"

  # A fresh game folder holds the updater that build 1 ships, as the game's installer puts it there.
  "$make_store" --from "$src/1" --store "$store" --build 1 --channel "$channel" --created "2024-05-01"
  mkdir -p "$game/tarv-update"
  cp "$shipped" "$updater"
  run "$updater" -machine -server "$url" -channel "$channel"
  expect_eq "$t build 1: status" "$status" 0
  expect_eq "$t build 1: last line" "$(tail -1 "$work/out")" "OK 1"
  check "$t build 1: the shipped updater in place" "$(cmp -s "$shipped" "$updater"; echo $?)"

  # Build 2 replaces the updater, and the running build-1 updater installs it.
  "$make_store" --from "$src/2" --store "$store" --build 2 --channel "$channel" --created "2024-05-02"
  TARV_FAULT=$fault run "$updater" -machine -channel "$channel"
  expect_eq "$t replacing run: status" "$status" 0
  check "$t replacing run: OK 2 after installing both files" \
    "$([ "$(tail -1 "$work/out")" == "OK 2" ] && grep -qx 'P apply 2 2' "$work/out"; echo $?)" "$(details)"
  check "$t replacing run: the updater's file is the next release" "$(cmp -s "$next" "$updater"; echo $?)"
  expect_eq "$t replacing run: the data file of build 2" "$(cat "$game/Data/world.txt")" "the world of build 2"
  local trash=$game/.tarv-update/trash
  local entries
  entries=$(ls -A "$trash" 2>/dev/null || true)
  if [ -z "$entries" ] && [ "$rule" == "either" ]; then
    echo "note $t Wine deleted the replaced updater while it ran (Windows refuses; the trash keeps it)"
  else
    check "$t replacing run: the old updater alone waits in the trash" \
      "$([ "$(printf '%s\n' "$entries" | wc -l)" -eq 1 ] && [[ $entries == *-tarv-update.exe ]]; echo $?)" "$entries"
    check "$t replacing run: the trash holds build 1's updater" "$(cmp -s "$shipped" "$trash/$entries"; echo $?)"
  fi

  # The new updater runs from the game folder: it is the next release, finds the game current and empties the
  # trash of its predecessor, which no longer runs.
  run "$updater" -version
  check "$t new updater: version" "$([ "$(cat "$work/out")" == "$next_version" ] && [ "$status" -eq 0 ]; echo $?)" \
    "$(printf 'want: %s, status 0\ngot: %s' "$next_version" "$(details)")"
  run "$updater" -machine -channel "$channel"
  expect_eq "$t new updater: status" "$status" 0
  check "$t new updater: OK 2 without downloading or installing" \
    "$([ "$(tail -1 "$work/out")" == "OK 2" ] && ! grep -Eq '^P (download|apply) ' "$work/out"; echo $?)" "$(details)"
  check "$t new updater: the trash is empty" "$([ -z "$(ls -A "$trash" 2>/dev/null)" ]; echo $?)" "$(ls -A "$trash")"
  check "$t new updater: still the next release" "$(cmp -s "$next" "$updater"; echo $?)"
}

self_update plain "$exe" "" either
self_update refused "$faulty" "fail:remove:1:EACCES:-tarv-update.exe" kept

finish
