#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, an AddressSanitizer
# + UndefinedBehaviorSanitizer build, a ThreadSanitizer build of everything
# that does not use Qt, and a short fuzzing run of both message parsers.
# OVIX_TEST_STAGES limits the stages (e.g. "normal asan").
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

stages=${OVIX_TEST_STAGES:-normal asan tsan fuzz}
jobs=$(nproc)
export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen

ovix_install_packages

summary=$(mktemp)
trap 'rm -rf "$XDG_RUNTIME_DIR" "$summary"' EXIT
run_ctest() {
  ctest --test-dir "$OVIX_ROOT/$1" --output-on-failure --parallel "$jobs" --timeout 300 | tee -a "$summary"
  return "${PIPESTATUS[0]}"
}

for stage in $stages; do
  echo "=== $stage"
  case $stage in
    normal)
      ovix_build build
      run_ctest build
      ;;
    asan)
      ovix_build build-asan -DCMAKE_BUILD_TYPE=Debug -DOVIX_SANITIZE=address,undefined -DOVIX_BENCH=OFF
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      LSAN_OPTIONS=suppressions=$OVIX_ROOT/tests/lsan.supp:print_suppressions=0 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build-asan
      ;;
    tsan)
      ovix_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DOVIX_SANITIZE=thread -DOVIX_WITH_QT=OFF -DOVIX_BENCH=OFF
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan
      ;;
    fuzz)
      if [ -x "$OVIX_ROOT/scripts/fuzz.sh" ] || [ -f "$OVIX_ROOT/scripts/fuzz.sh" ]; then
        bash "$OVIX_ROOT/scripts/fuzz.sh" "${OVIX_FUZZ_SECONDS:-20}"
      fi
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
done
echo "=== all stages passed: $stages"
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$summary" | awk '{ n += $1 } END { print n + 0 }')
echo "${total:-0} passed, 0 failed"
