#!/usr/bin/env bash
# Sets up and builds, starts the crate server simulator on 127.0.0.1:11111
# (unless something already listens there), opens the test window, and stops
# the simulator it started when the window closes, on Ctrl-C or on a crash.
# Arguments go to the simulator; --help prints how to use this.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

sim="$OVIX_ROOT/build/standin/crate-sim/ovix-crate-sim"

for arg in "$@"; do
  if [ "$arg" = --help ] || [ "$arg" = -h ]; then
    cat <<'EOF'
usage: bash scripts/run.sh [simulator flags]
Installs what is missing, builds into build/, starts the crate server
simulator ovix-crate-sim on 127.0.0.1:11111 with the flags given (unless
something already listens there) and opens the OVIX27 Test window; the
simulator it started stops when the window closes.
Without a display:  xvfb-run -a bash scripts/run.sh
Without a window:   build/cli/ovix27-cli run --time 5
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

ovix_install_packages
ovix_build build

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: the test window needs one. On a machine without a screen either" >&2
  echo "  run the window under Xvfb:    xvfb-run -a bash scripts/run.sh" >&2
  echo "  or measure without a window:  build/cli/ovix27-cli run --time 5" >&2
  exit 1
fi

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
  "$sim" "$@" &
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
