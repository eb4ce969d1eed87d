# Helpers shared by the Windows end-to-end scripts (sourced): a work directory removed at exit together with
# the background processes listed in pids, and checks that count their failures.
export WINEDEBUG=-all
work=$(mktemp -d /tmp/tarv-wine-e2e.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # name, condition result (0 = pass), details
  if [ "$2" -eq 0 ]; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    [ -n "${3:-}" ] && printf '%s\n' "$3" | sed 's/^/     /'
    failures=$((failures + 1))
  fi
}
expect_eq() {  # name, got, want
  if [ "$2" == "$3" ]; then check "$1" 0; else check "$1" 1 "$(printf 'want:\n%s\ngot:\n%s' "$3" "$2")"; fi
}
finish() {  # the script's outcome from the checks so far
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks of $(basename "$0") passed"
}
