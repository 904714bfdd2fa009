#!/usr/bin/env bash
# Builds into build/ and runs the details panel's benchmarks, offscreen:
# the plotting library comparison (each library in a process of its own),
# ShowBlock latency and CPU per block, memory over 3600 blocks, CPU over a
# real minute at one block a second. Figures: docs/bench-monitor.md.
# OVIX_BENCH_BUILD names another build directory (default build).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/setup.sh"

build=${OVIX_BENCH_BUILD:-build}
# The panel draws with QCustomPlot; the comparison needs Qt Charts as well.
OVIX_PACKAGES+=(libqcustomplot-dev qt6-charts-dev libqt6opengl6-dev)
ovix_install_packages
ovix_build "$build"

bin="$OVIX_ROOT/$build/bench/monitor"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT

if [ -x "$bin/bench_monitor_plotlib" ]; then
  for library in ChartsUpdate CustomPlotUpdate; do
    "$bin/bench_monitor_plotlib" --benchmark_filter="^$library" 2>&1 | grep -v propagateSizeHints
  done
else
  echo "bench_monitor_plotlib not built: Qt Charts or QCustomPlot missing" >&2
fi
# Each in a process of its own: the memory figure must not reuse the heap
# that an earlier benchmark freed.
for group in ShowBlockLatency HiddenShowBlock "HourOfBlocks/record:0" "HourOfBlocks/record:1" MinuteAtOneHz; do
  "$bin/bench_monitor_panel" --benchmark_filter="^$group" 2>&1 | grep -v propagateSizeHints
done
