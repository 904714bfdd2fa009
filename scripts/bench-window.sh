#!/usr/bin/env bash
# Builds into build/ and runs the window benchmarks against the simulator:
# display latency, stop latency (answered and stalled server), CPU over a run,
# resident size over 200 start/stop cycles, and start-up (offscreen and under
# Xvfb); prints one table of the figures at the end.
# Usage: scripts/bench-window.sh [cpu-seconds] (default 60).
# OVIX_BENCH_BUILD names another build directory (default build).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

seconds=${1:-60}
build=${OVIX_BENCH_BUILD:-build}
ovix_install_packages
ovix_build "$build"

bin="$OVIX_ROOT/$build/bench/window"
export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
rows=$(mktemp)
trap 'rm -rf "$XDG_RUNTIME_DIR" "$rows"' EXIT
failed=0

# bench NAME COMMAND...: runs one benchmark, shows its output, keeps its rows.
bench() {
  local name=$1 out
  shift
  echo "== $name"
  if out=$("$@" 2>&1); then
    printf '%s\n' "$out" | grep -v '^|' || true
    printf '%s\n' "$out" | grep '^|' | tee -a "$rows"
  else
    printf '%s\n' "$out"
    echo "| $name | FAILED | | |" | tee -a "$rows"
    failed=1
  fi
}

export QT_QPA_PLATFORM=offscreen
bench "display latency" "$bin/bench_window_run" display 40
bench "display latency, details open" "$bin/bench_window_run" display-details 40
bench "stop latency" "$bin/bench_window_run" stop 20
bench "stop latency, no data, stop answered" "$bin/bench_window_run" stall-data 5
bench "stop latency, no data, stop unanswered" "$bin/bench_window_run" stall-stop 5
bench "CPU" "$bin/bench_window_run" cpu "$seconds"
bench "CPU, details open" "$bin/bench_window_run" cpu-details "$seconds"
bench "memory" "$bin/bench_window_run" memory 200
bench "start-up, offscreen" "$bin/bench_window_startup" launch 20
QT_QPA_PLATFORM=xcb bench "start-up, Xvfb" xvfb-run -a "$bin/bench_window_startup" launch 20

echo
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); $(date -u +%Y-%m-%d)"
echo "| Benchmark | Figure | Goal | Met |"
echo "|---|---|---|---|"
cat "$rows"
exit $failed
