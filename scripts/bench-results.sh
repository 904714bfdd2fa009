#!/usr/bin/env bash
# Benchmarks of the results store (figures in docs/bench-results.md): builds
# the normal build and runs bench_results, its own PostgreSQL cluster
# included, with ovix27-cli for the end-to-end questions. Arguments go to
# Google Benchmark (e.g. --benchmark_filter=Store).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ovix_install_packages
ovix_build build
OVIX_BENCH_CLI=$OVIX_ROOT/build/cli/ovix27-cli \
  "$OVIX_ROOT/build/bench/results/bench_results" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true "$@"
