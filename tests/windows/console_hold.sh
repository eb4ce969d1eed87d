#!/usr/bin/env bash
# tarv-update.exe ends without waiting for Enter when its console is not a window of its own: started from a
# terminal (an existing console, which Wine gives a hidden window) and from a pipe (no console), in both modes.
set -uo pipefail
exe=$1
source "$(dirname "$0")/common.sh"

root="Z:${work}/game"
mkdir -p "$work/game"
# A store that refuses at once: the run fails quickly, and no installation exists, so the status is 1.
args="-root $root -server http://127.0.0.1:1/game"
for mode in human machine; do
  flag=""
  [ "$mode" == machine ] && flag="-machine"
  # Standard input stays open and silent, so a wait for Enter would last until the timeout.
  timeout 120 script -qec "wine $exe $args $flag" /dev/null >"$work/out" 2>&1 < <(sleep 600)
  st=$?
  expect_eq "$mode, terminal: exit status" "$st" 1
  out=$(tr -d '\r' <"$work/out")
  check "$mode, terminal: a final report" "$( [ -n "$out" ]; echo $?)" "$out"
  check "$mode, terminal: no request for Enter" "$(grep -q 'Нажмите Enter' <<<"$out"; [ $? -ne 0 ]; echo $?)" "$out"

  timeout 120 wine "$exe" $args $flag >"$work/out" 2>&1 < <(sleep 600)
  st=$?
  expect_eq "$mode, pipe: exit status" "$st" 1
  check "$mode, pipe: no request for Enter" "$(grep -q 'Нажмите Enter' "$work/out"; [ $? -ne 0 ]; echo $?)" \
    "$(cat "$work/out")"
done
finish
