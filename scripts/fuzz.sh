#!/bin/sh
# Builds the wire parser, report record and plan reader fuzz targets with
# clang and runs each for a bounded time, with the release's default clang
# (clang, clang++). Usage: scripts/fuzz.sh [seconds-per-target]  (default 30)
# Exits non-zero when a target finds a crash.
set -eu
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
cmake -S "$root" -B "$build" -G Ninja -DOVIX_WITH_QT=OFF -DOVIX_BENCH=OFF -DOVIX_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target fuzz_server_parse fuzz_client_parse fuzz_result_json fuzz_plan_reader
status=0
for target in fuzz_server_parse fuzz_client_parse fuzz_result_json fuzz_plan_reader; do
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  echo "== $target for ${seconds}s"
  seeds="$root/tests/fuzz/seed-$target"
  [ -d "$seeds" ] || seeds=
  # $seeds unquoted on purpose: absent, it is no argument at all.
  if ! (cd "$build" && "./tests/fuzz/$target" -max_total_time="$seconds" -max_len=70000 \
        -print_final_stats=1 "$corpus" $seeds); then
    echo "== $target FOUND A CRASH (input saved in $build)"
    status=1
  fi
done
exit $status
