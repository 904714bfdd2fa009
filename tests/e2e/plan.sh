#!/usr/bin/env bash
# A test plan run in the built program as an operator runs it, on a screen
# of the given size under openbox: the details open, "Open plan…" with the
# plan typed into the program's file dialog, "Run plan", the serial and the
# operator typed into the unit dialog; then the verdict of the report the
# window wrote, the window with its frame (as the window manager reports it)
# within the screen, no settings file written, and the program ended by a
# close. With SHOT=FILE it also leaves a picture of the screen at the end.
# With CLOSE_AT_PROMPT=1 the window is closed (as the window manager closes
# it) while the first step's prompt waits: the program ends, and the report
# says ABORTED.
# Usage: plan.sh PROGRAM SIMULATOR X11_CLOSE PLAN VERDICT WIDTH HEIGHT
#        [SIMULATOR FLAGS...] (under xvfb-run with a screen of WIDTH x HEIGHT)
set -u
program=$1 sim=$2 close=$3 plan=$4 expected=$5 width=$6 height=$7
shift 7

. "$(dirname "$0")/x11_helpers.sh"
export QT_QPA_PLATFORM=xcb
home=$(mktemp -d)
cleanup() {
  stop_all
  rm -rf "$home"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -n "${FAILSHOT:-}" ] && import -window root "$FAILSHOT"
  exit 1
}
# Waits until a window of this title is shown (or, with "gone", is not).
wait_window() {
  if [ "${2:-}" = gone ]; then
    wait_unmapped "$1" 30 || fail "the window \"$1\" did not go"
  else
    wait_mapped "$1" 30 || fail "the window \"$1\" did not appear"
  fi
}

start_openbox || fail "openbox is not installed"
start_sim "$sim" "$@" || fail "the simulator did not start"
sleep 0.5

# The plan view proposes the home folder for the reports.
printf '#!/bin/sh\necho "$1" > %s/opened\n' "$home" >"$home/browser"
chmod +x "$home/browser"
HOME=$home XDG_DATA_HOME=$home/data BROWSER=$home/browser XDG_DATA_DIRS=$home/none XDG_CURRENT_DESKTOP= "$program" &
pid=$!
window=$(window_id "OVIX27 Test" 20) || fail "the window did not appear"
sleep 1

# Details (598,136), the panel's Plan tab and its "Open plan…" button, in
# the window's own coordinates.
xdotool mousemove --window "$window" 635 148 click 1
for _ in $(seq 100); do
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ "$HEIGHT" -gt 600 ] && break
  sleep 0.1
done
[ "$HEIGHT" -gt 600 ] || fail "the details did not open"
sleep 1
xdotool mousemove --window "$window" 98 407 click 1
sleep 0.5
xdotool mousemove --window "$window" 45 436 click 1
wait_window "Open plan"
sleep 0.5
# The path replaces the proposed one. Return opens it; while the completion
# list is up, the first Return only takes the completion.
xdotool type "$plan"
sleep 0.3
xdotool key Return
sleep 0.7
mapped "Open plan" && xdotool key Return
wait_window "Open plan" gone
sleep 0.5
# From "Open plan…" the focus goes through the tree to "Run plan".
xdotool key Tab Tab space
wait_window "Unit under test"
sleep 0.5
xdotool type "SN-E2E-0001"
xdotool key Tab
xdotool type "e2e operator"
xdotool key Return
wait_window "Unit under test" gone

if [ -n "${CLOSE_AT_PROMPT:-}" ]; then
  wait_mapped "Plan step: .*" 30 || fail "no prompt appeared"
  sleep 0.5
  close_program "$close" "a close at the prompt" || fail "$why"
  verdicts=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(r["verdict"], *[s["verdict"] for s in r["steps"]])' "$home"/report-*/result.json) ||
    fail "no report after the close at the prompt"
  echo "closed at the prompt: $verdicts"
  [ "${verdicts%% *}" = "$expected" ] || fail "the plan's verdict is ${verdicts%% *}, not $expected"
  echo "ok: $expected after a close at the prompt"
  exit 0
fi

result=
for _ in $(seq 1800); do
  for file in "$home"/report-*/result.json; do
    [ -f "$file" ] || continue
    verdict=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["verdict"])' "$file" 2>/dev/null)
    if [ -n "$verdict" ] && [ "$verdict" != INCOMPLETE ]; then result=$verdict; fi
  done
  [ -n "$result" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended during the plan"
  sleep 0.1
done
[ -n "$result" ] || fail "no report with a verdict appeared in $home"
echo "plan $(basename "$plan"): $result"
[ "$result" = "$expected" ] || fail "the plan's verdict is $result, not $expected"
report=$(dirname "$(ls "$home"/report-*/result.json | head -1)")
for name in junit.xml report.html; do
  [ -s "$report/$name" ] || fail "the report has no $name"
done
ls "$report"/step-*.csv >/dev/null 2>&1 || fail "the report has no step recording"
python3 - "$report/result.json" <<'PY' || fail "the record does not name the unit"
import json, sys
record = json.load(open(sys.argv[1]))
text = json.dumps(record)
assert "SN-E2E-0001" in text and "e2e operator" in text, "unit"
PY
sleep 1.5

# The client's place and size, and the frame around it.
frame_geometry "$window" || fail "openbox reported no frame extents"
frame_within "$width" "$height" || fail "$why"

[ -n "${SHOT:-}" ] && import -window root "$SHOT"

# "Open report" hands the page to the desktop's opener (xdg-open): with no
# desktop's file associations here, it starts $BROWSER with the page's URL.
rm -f "$home/opened"
# A click into the plan tree; from there the keys go to "Open report".
xdotool mousemove --window "$window" 300 500 click 1
sleep 0.3
xdotool key Tab Tab Tab Tab space
for _ in $(seq 100); do [ -s "$home/opened" ] && break; sleep 0.1; done
[ -s "$home/opened" ] || fail "\"Open report\" started no browser"
opened=$(cat "$home/opened")
[ "$opened" = "file://$report/report.html" ] || fail "\"Open report\" opened $opened, not $report/report.html"

close_program "$close" "its close" || fail "$why"
[ -e "$home/.config/QtProject.conf" ] && fail "a settings file was written: $home/.config/QtProject.conf"
echo "ok: $result within ${width}x${height}"
