# Shared preamble of the benchmark scripts (sourced): tool checks, the Release build directory, the load figure.

# bench_require TOOL...: every tool must be on PATH; /usr/bin/time is checked by its path.
bench_require() {
  local t
  for t in "$@"; do
    if [ "$t" = /usr/bin/time ]; then
      [ -x /usr/bin/time ] || { echo "missing: /usr/bin/time (Debian package time)" >&2; exit 1; }
    else
      command -v "$t" >/dev/null || { echo "missing: $t" >&2; exit 1; }
    fi
  done
}

# bench_build BUILD_DIR TARGET...: configures a Release build there if it has none, then builds the targets.
# BENCH_NO_BUILD=1 takes the binaries as they are (while another build runs in the same directory).
bench_build() {
  local build=$1
  shift
  [ -z "${BENCH_NO_BUILD:-}" ] || return 0
  echo "== building in $build"
  [ -f "$build/build.ninja" ] || cmake -S "$BENCH_SRC" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" "$@" | tail -n 1
}

# bench_load: the 1, 5 and 15 minute load averages and the processor count, for the record next to each result.
bench_load() {
  echo "load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
}

# bench_median FILE: the median of the numbers in FILE, one a line.
bench_median() {
  sort -g "$1" | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BENCH_SRC=$(dirname "$BENCH_DIR")
