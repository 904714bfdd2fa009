#!/bin/sh
# Builds and runs the stand-in benchmarks: the conversion cost per word
# beside memcpy, and a client receiving at divider 2 (client and server CPU,
# the simulator's word rate). Usage: scripts/bench-standin.sh [seconds]
# (default 60 for the stream run).
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-standin"
cmake -S "$root" -B "$build" -G Ninja -DOVIX_WITH_QT=OFF -DOVIX_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bench_standin_process bench_standin_stream
echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "== conversion against memcpy (one second of words at divider 2, 16 channels)"
"$build/bench/standin/bench_standin_process" --benchmark_min_time=1
echo "== stream at divider 2 for ${seconds}s"
"$build/bench/standin/bench_standin_stream" "$seconds" 2
