#!/usr/bin/env bash
# Installs what the program needs (not the test tools), builds into
# build-run/ with the tests off, starts the crate server simulator on
# 127.0.0.1:11111 (unless something already listens there) and opens the
# test window; the simulator it started stops when the window closes, on
# Ctrl-C or on a crash. Without a display it runs the same measurement
# without a window (ovix27-cli) and says how to see the window.
# Arguments go to the simulator; --help prints how to use this.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

dir=build-run
bin=$OVIX_ROOT/$dir
sim="$bin/standin/crate-sim/ovix-crate-sim"
cli="$bin/cli/ovix27-cli"
headless_seconds=5

for arg in "$@"; do
  if [ "$arg" = --help ] || [ "$arg" = -h ]; then
    cat <<EOF
usage: bash scripts/run.sh [simulator flags]
Installs the Debian packages the program needs (not the test tools), builds
into $dir/, starts the crate server simulator ovix-crate-sim on
127.0.0.1:11111 with the flags given (unless something already listens
there) and opens the OVIX27 Test window; the simulator it started stops when
the window closes.
Without a display it records ${headless_seconds} s with ovix27-cli instead, prints them
and runs the example acceptance plan (when the command line has plans);
to see the window there:  xvfb-run -a bash scripts/run.sh
EOF
    if [ -x "$sim" ]; then
      echo
      echo "Simulator flags:"
      "$sim" --help
    else
      echo "Simulator flags: see docs/simulator.md (or this help once built)."
    fi
    exit 0
  fi
done

ovix_install_packages run
ovix_build "$dir" -DOVIX_TESTS=OFF -DOVIX_BENCH=OFF

listening() { (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null; }

sim_pid=
xdg_dir=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
  [ -z "$xdg_dir" ] || rm -rf "$xdg_dir"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

if listening; then
  echo "Something already listens on 127.0.0.1:11111; using it as the crate server."
else
  "$sim" "$@" >/dev/null &
  sim_pid=$!
  for _ in $(seq 50); do
    listening && break
    kill -0 "$sim_pid" 2>/dev/null || { echo "The crate server simulator did not start." >&2; exit 1; }
    sleep 0.1
  done
  listening || { echo "The crate server simulator does not listen on 127.0.0.1:11111." >&2; exit 1; }
  echo "Crate server simulator running (pid $sim_pid)."
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # The window's start-up settings, for a few seconds, with the command-line
  # twin; the recording stays in build-run/.
  recording=$bin/headless-run.csv
  echo "No display: recording ${headless_seconds} s of the window's default measurement with ovix27-cli instead."
  status=0
  "$cli" run --time "$headless_seconds" --output "$recording" || status=$?
  if [ -s "$recording" ]; then
    echo "Measured (${recording#"$OVIX_ROOT/"}):"
    awk -F, '
      /^#/ { next }
      !header { for (i = 1; i <= NF; ++i) col[$i] = i; header = 1
                printf "  %5s %8s %6s %14s %14s %12s\n", "block", "seconds", "words", "ch1 first", "ch1 mean", "ch1 stddev"; next }
      { printf "  %5s %8.2f %6s %14.6f %14.6f %12.6f\n", $col["block"], $col["seconds"], $col["words"],
               $col["ch1_first"], $col["ch1_mean"], $col["ch1_stddev"] }' "$recording"
  fi
  # The example acceptance plan, where the command line has test plans.
  plan=$OVIX_ROOT/examples/plans/acceptance.toml
  if [ "$status" -eq 0 ] && [ -f "$plan" ] && "$cli" --help 2>/dev/null | grep -q "test PLAN"; then
    report=$bin/acceptance-report
    echo "Running the example acceptance plan (${plan#"$OVIX_ROOT/"}; the checks that pass are in the report):"
    set +e
    "$cli" test "$plan" --serial demo --operator "$(id -un)" --yes --report "$report" </dev/null 2>&1 |
      grep -v '^  PASS '
    status=${PIPESTATUS[0]}
    set -e
  fi
  echo "To see the window on this machine:  xvfb-run -a bash scripts/run.sh"
  exit $status
fi

if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  xdg_dir=$(mktemp -d)
  XDG_RUNTIME_DIR=$xdg_dir
  export XDG_RUNTIME_DIR
fi
status=0
"$bin/app/ovix27-test" || status=$?
exit $status
