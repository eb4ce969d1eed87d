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

# bench_peak OUT COMMAND...: runs the command once and writes "PEAK_KIB RCHAR WCHAR" to OUT: its peak memory as
# /usr/bin/time -f %M reports it (max RSS, KiB) and the bytes it passed through read and write calls, from
# /proc/PID/io of the time process, which counts the command it waited for. Those count files and pipes; sockets
# read with recv and written with send (as libcurl does) are left out. The command's own output goes to
# /dev/null; a failing command fails the script.
bench_peak() {
  local out=$1
  shift
  python3 - "$out" "$@" <<'PY'
import os, subprocess, sys
out, cmd = sys.argv[1], sys.argv[2:]
p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", out + ".rss", "--"] + cmd, stdout=subprocess.DEVNULL)
# Wait without reaping, so that the finished process's I/O counters can still be read.
os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
io = dict(line.split(": ") for line in open(f"/proc/{p.pid}/io").read().splitlines())
rc = p.wait()
rss = open(out + ".rss").read().split()[-1]
os.remove(out + ".rss")
if rc != 0:
    sys.exit(f"bench_peak: {' '.join(cmd)} failed with {rc}")
open(out, "w").write(f"{rss} {io['rchar']} {io['wchar']}\n")
PY
}
