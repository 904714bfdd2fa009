#!/usr/bin/env bash
# The built program as a process under Xvfb: it closes with exit code 0 when
# idle and during a run, and a close during a run releases the module.
# Usage: program.sh PROGRAM SIMULATOR X11_CLOSE SLOT_PROBE (under xvfb-run).
set -u
program=$1 sim=$2 close=$3 probe=$4

fail() { echo "FAIL: $*"; exit 1; }

# The program shows a real window on the X server that xvfb-run started.
export QT_QPA_PLATFORM=xcb
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  kill "$sim_pid" 2>/dev/null
  wait 2>/dev/null
}

"$sim" --port 11111 >/dev/null &
sim_pid=$!
trap cleanup EXIT
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null && break; sleep 0.1; done

# wait_exit PID SECONDS: the process's exit code, or 124 if it is still running.
wait_exit() {
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; return $?; }
    sleep 0.1
  done
  return 124
}

# Idle: closes at once.
"$program" &
pid=$!
"$close" "OVIX27 Test" 10 || fail "the window did not appear"
wait_exit $pid 5; code=$?
[ $code -eq 0 ] || fail "idle close ended with $code"
pid=
echo "ok: idle close, exit 0"

# During a run: Start Test sits at 24,136 (75 x 25) in the window at 237,289.
"$program" &
pid=$!
timeout 20 xdotool search --sync --onlyvisible --name "^OVIX27 Test$" >/dev/null || fail "the window did not appear"
sleep 0.5
xdotool mousemove $((237 + 60)) $((289 + 148)) click 1
sleep 2
"$probe" 3 >/dev/null && fail "Start did not open the module in slot 3"
"$close" "OVIX27 Test" 5 || fail "the window is gone before the close"
wait_exit $pid 8; code=$?
[ $code -eq 0 ] || fail "close during a run ended with $code"
pid=
"$probe" 3 || fail "the module is still open after the program ended"
echo "ok: close during a run, module released, exit 0"
echo "2 passed, 0 failed"
