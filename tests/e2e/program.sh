#!/usr/bin/env bash
# The built program as a process under Xvfb, closed with real close
# requests (WM_DELETE_WINDOW), once without a window manager and once under
# openbox: idle; during a run; two and three closes while a stop stalls;
# a close while the window waits for an open that gets no answer; a close
# while the worker's error box is open. Each time the window stays
# mapped until the run has ended, the box appears and is answered, the
# process exits 0 and the module is released. Then the window destroyed by
# another client (xdotool windowclose) while idle, during a run, and during
# a stop that fails: the process exits 0, the module is released, no box.
# Usage: program.sh PROGRAM SIMULATOR X11_CLOSE SLOT_PROBE (under xvfb-run).
set -u
program=$1 sim=$2 close=$3 probe=$4

passed=0 failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
ok() { echo "ok: $*"; passed=$((passed + 1)); }

# The program shows a real window on the X server that xvfb-run started.
. "$(dirname "$0")/x11_helpers.sh"
export QT_QPA_PLATFORM=xcb
trap stop_all EXIT

# Starts the program and clicks Start Test (24,136 in the client area).
start_run() {
  "$program" &
  pid=$!
  local window
  window=$(window_id "OVIX27 Test" 20) || { fail "$1: the window did not appear"; return 1; }
  sleep 0.5
  xdotool mousemove --window "$window" 60 148 click 1
  sleep 1.5
  "$probe" 3 >/dev/null && { fail "$1: Start did not open the module in slot 3"; return 1; }
  return 0
}

# finish NAME SECONDS [noprobe]: the program ends with exit 0 and the
# module is free (not asked when the server answers no open).
finish() {
  wait_exit $pid "$2"; local code=$?
  # A program that did not end is ended here, so it cannot disturb the next case.
  [ $code -eq 124 ] && stop_program
  pid=
  [ $code -eq 0 ] || { fail "$1: the program ended with $code"; return 1; }
  if [ "${3:-}" != noprobe ]; then
    "$probe" 3 >/dev/null || { fail "$1: the module is still open after the program ended"; return 1; }
  fi
  ok "$1"
}

scenarios() {
  local where=$1

  start_sim "$sim" || { fail "$where: no simulator"; return; }
  "$program" &
  pid=$!
  "$close" "OVIX27 Test" 20 || fail "$where idle: the window did not appear"
  finish "$where: idle close" 5

  if start_run "$where run"; then
    "$close" "OVIX27 Test" 5 || fail "$where run: the window is gone before the close"
    finish "$where: close during a run" 8
  fi

  # The stop stalls for the library's 3 s reply time-out, then fails: the
  # window must stay through every close, show the box, then close.
  for closes in 2 3; do
    start_sim "$sim" --stall stop || { fail "$where: no simulator"; continue; }
    if start_run "$where $closes closes"; then
      for _ in $(seq "$closes"); do
        "$close" "OVIX27 Test" 2 >/dev/null
        sleep 0.4
        mapped "OVIX27 Test" || fail "$where $closes closes: the window vanished while the run was stopping"
      done
      if wait_mapped "OVIX27 Error" 8; then
        mapped "OVIX27 Test" || fail "$where $closes closes: the window is gone while the error box is open"
        "$close" "OVIX27 Error" 2
        finish "$where: $closes closes during a stalled stop" 8
      else
        fail "$where $closes closes: the error box never appeared"
      fi
    fi
  done

  # The open gets no answer: the close comes while the window waits in the
  # library call; it is carried out once the box that follows is answered.
  start_sim "$sim" --stall open || { fail "$where: no simulator"; return; }
  "$program" &
  pid=$!
  if wait_mapped "OVIX27 Test" 20; then
    sleep 0.5
    window=$(window_id "OVIX27 Test" 2)
    xdotool mousemove --window "$window" 60 148 click 1
    sleep 0.5
    "$close" "OVIX27 Test" 2
    if wait_mapped "OVIX27_Error" 8; then
      mapped "OVIX27 Test" || fail "$where stalled open: the window vanished before its box was answered"
      "$close" "OVIX27_Error" 2
      finish "$where: close during a stalled open, then its box" 8 noprobe
    else
      fail "$where stalled open: the error box never appeared"
    fi
  else
    fail "$where stalled open: the window did not appear"
  fi

  # Another client destroys the window (no close request comes): idle, the
  # program ends; during a run, it stops the run and closes the module
  # first; when that stop fails, no box opens for the window that is gone.
  start_sim "$sim" || { fail "$where: no simulator"; return; }
  "$program" &
  pid=$!
  if wait_mapped "OVIX27 Test" 20; then
    sleep 0.5
    xdotool windowclose "$(window_id "OVIX27 Test" 2)"
    finish "$where: window destroyed while idle" 5
  else
    fail "$where destroyed idle: the window did not appear"
  fi
  if start_run "$where destroyed run"; then
    xdotool windowclose "$(window_id "OVIX27 Test" 2)"
    finish "$where: window destroyed during a run" 8
  fi
  start_sim "$sim" --stall stop || { fail "$where: no simulator"; return; }
  if start_run "$where destroyed stalled stop"; then
    xdotool windowclose "$(window_id "OVIX27 Test" 2)"
    for _ in $(seq 60); do
      mapped "OVIX27 Error" && { fail "$where destroyed stalled stop: an error box opened"; break; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    finish "$where: window destroyed during a stop that fails, no box" 10
  fi
  start_sim "$sim" || { fail "$where: no simulator"; return; }

  # The connection drops during the run: the worker's box is open when the
  # close comes; the window stays until the box is answered.
  start_sim "$sim" --drop-after 150 || { fail "$where: no simulator"; return; }
  if start_run "$where box"; then
    if wait_mapped "OVIX27 Error" 8; then
      "$close" "OVIX27 Test" 2
      sleep 0.5
      mapped "OVIX27 Test" || fail "$where box: the window vanished while its error box was open"
      mapped "OVIX27 Error" || fail "$where box: the error box was hidden by the close"
      "$close" "OVIX27 Error" 2
      finish "$where: close while the error box is open" 8
    else
      fail "$where box: the error box never appeared"
    fi
  fi
  stop_sim
}

scenarios "no window manager"
if start_openbox; then
  sleep 1
  scenarios "openbox"
else
  fail "openbox is not installed"
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
