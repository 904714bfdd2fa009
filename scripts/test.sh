#!/usr/bin/env bash
# Sets up (the run and the test packages), builds and runs every test: the
# normal build, and the program built without xcb; the install to a
# temporary prefix, checked with the build tree's libraries moved aside; the
# Debian packages, built, linted, installed into a throw-away root and
# purged; the hardening of the release build; an AddressSanitizer +
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of everything
# that does not use Qt, and a short fuzzing run of both message parsers.
# OVIX_TEST_STAGES limits the stages (e.g. "normal asan"). The last line
# counts the tests that passed and failed in every stage (a ctest test each,
# one for each other stage); the exit code is non-zero when any failed.
# OVIX_JOBS sets the build and test jobs (default: one a processor).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

all_stages="normal install package hardening asan tsan fuzz"
stages=${OVIX_TEST_STAGES:-$all_stages}
for stage in $stages; do
  case " $all_stages " in
    *" $stage "*) ;;
    *) echo "unknown stage: $stage (stages: $all_stages)" >&2; exit 2 ;;
  esac
done

jobs=${OVIX_JOBS:-$(nproc)}
export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen

ovix_install_packages test

results=$(mktemp -d)
trap 'rm -rf "$XDG_RUNTIME_DIR" "$results"' EXIT
passed=0
failed=0
failed_stages=()

# count STAGE PASSED FAILED: adds a stage's figures to the totals.
count() {
  passed=$((passed + $2))
  failed=$((failed + $3))
  [ "$3" -eq 0 ] || failed_stages+=("$1")
  echo "--- $1: $2 passed, $3 failed"
}

# build_and_ctest STAGE DIR [cmake options...]: builds DIR and runs its
# ctest; each test counts, a build that fails counts as one failed test.
build_and_ctest() {
  local stage=$1 dir=$2
  shift 2
  if ! ovix_build "$dir" -DOVIX_WERROR=ON "$@"; then
    count "$stage" 0 1
    return
  fi
  local junit=$results/$stage.xml code=0
  rm -f "$junit"
  ctest --test-dir "$OVIX_ROOT/$dir" --output-on-failure --parallel "$jobs" --timeout 300 \
    --output-junit "$junit" || code=$?
  local suite tests=0 failures=0 skipped=0 disabled=0
  if suite=$(tr '\n\t' '  ' <"$junit" 2>/dev/null | grep -m1 -o '<testsuite [^>]*>'); then
    attr() { sed -n "s/.* $1=\"\([0-9]*\)\".*/\1/p" <<<"$suite"; }
    tests=$(attr tests) failures=$(attr failures) skipped=$(attr skipped) disabled=$(attr disabled)
  fi
  local ran=$((${tests:-0} - ${skipped:-0} - ${disabled:-0}))
  failures=${failures:-0}
  # ctest failed but no test did (it could not run them): that is a failure too.
  if [ "$code" -ne 0 ] && [ "$failures" -eq 0 ]; then
    echo "ctest in $dir ended with $code"
    failures=1
    ran=$((ran + 1))
  fi
  count "$stage" $((ran - failures)) "$failures"
}

# check STAGE COMMAND...: a stage that is one test, passed when COMMAND is.
check() {
  local stage=$1
  shift
  if "$@"; then
    count "$stage" 1 0
  else
    count "$stage" 0 1
  fi
}

# The install, package and hardening stages use the normal build.
normal_build() { ovix_build build -DOVIX_WERROR=ON; }

for stage in $stages; do
  echo "=== $stage"
  case $stage in
    normal)
      build_and_ctest normal build
      # Where xcb is not at hand the program still builds (the close watch
      # is left out); the tests above need it.
      check normal eval 'cmake -S "$OVIX_ROOT" -B "$OVIX_ROOT/build-noxcb" -G Ninja -DOVIX_WERROR=ON -DOVIX_XCB=OFF \
          -DOVIX_TESTS=OFF -DOVIX_BENCH=OFF >/dev/null &&
        cmake --build "$OVIX_ROOT/build-noxcb" --parallel "$jobs" --target ovix27-test >/dev/null &&
        ! grep -q libxcb.so < <(readelf -d "$OVIX_ROOT/build-noxcb/app/ovix27-test")'
      ;;
    install)
      check install eval 'normal_build && bash "$OVIX_ROOT/tests/install/install.sh" "$OVIX_ROOT/build"'
      ;;
    package)
      check package eval 'normal_build && bash "$OVIX_ROOT/tests/install/package.sh" "$OVIX_ROOT/build"'
      ;;
    hardening)
      check hardening eval 'normal_build && bash "$OVIX_ROOT/tests/install/hardening.sh" "$OVIX_ROOT/build"'
      ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0 \
      LSAN_OPTIONS=suppressions=$OVIX_ROOT/tests/lsan.supp:print_suppressions=0 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        build_and_ctest asan build-asan -DCMAKE_BUILD_TYPE=Debug -DOVIX_SANITIZE=address,undefined -DOVIX_BENCH=OFF
      ;;
    tsan)
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        build_and_ctest tsan build-tsan -DCMAKE_BUILD_TYPE=Debug -DOVIX_SANITIZE=thread -DOVIX_WITH_QT=OFF -DOVIX_BENCH=OFF
      ;;
    fuzz)
      check fuzz bash "$OVIX_ROOT/scripts/fuzz.sh" "${OVIX_FUZZ_SECONDS:-20}"
      ;;
  esac
done

if [ ${#failed_stages[@]} -eq 0 ]; then
  echo "=== all stages passed: $stages"
else
  echo "=== failed in: ${failed_stages[*]}"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
