#!/usr/bin/env bash
# Sets up and builds, starts the crate server simulator on 127.0.0.1:11111
# (unless something already listens there), opens the test window, and stops
# the simulator it started when the window closes, on Ctrl-C or on a crash.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: the test window needs one. On a machine without a screen run it under Xvfb:" >&2
  echo "  xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi

ovix_install_packages
ovix_build build

listening() { (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null; }

sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}
trap stop_sim EXIT
trap 'stop_sim; exit 130' INT
trap 'stop_sim; exit 143' TERM

if listening; then
  echo "Something already listens on 127.0.0.1:11111; using it as the crate server."
else
  "$OVIX_ROOT/build/standin/crate-sim/ovix-crate-sim" "$@" &
  sim_pid=$!
  for _ in $(seq 50); do
    listening && break
    kill -0 "$sim_pid" 2>/dev/null || { echo "The crate server simulator did not start." >&2; exit 1; }
    sleep 0.1
  done
  echo "Crate server simulator running (pid $sim_pid)."
fi

if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
  trap 'stop_sim; rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi
status=0
"$OVIX_ROOT/build/app/ovix27-test" || status=$?
exit $status
