#!/usr/bin/env bash
# The built program on a screen of the given size under openbox: with 16
# channels running and the details open, the window with its frame (as the
# window manager reports it) lies within the screen, and the details are
# shown. With SHOT=FILE it also leaves a picture of the screen there.
# Usage: screen.sh PROGRAM SIMULATOR X11_CLOSE WIDTH HEIGHT (under xvfb-run
# with a screen of WIDTH x HEIGHT).
set -u
program=$1 sim=$2 close=$3 width=$4 height=$5

. "$(dirname "$0")/x11_helpers.sh"
export QT_QPA_PLATFORM=xcb
trap stop_all EXIT
fail() { echo "FAIL: $*"; exit 1; }

start_openbox || fail "openbox is not installed"
start_sim "$sim" || fail "the simulator did not start"
sleep 0.5

"$program" &
pid=$!
window=$(window_id "OVIX27 Test" 20) || fail "the window did not appear"
sleep 1

# Ch Cnt 16 (the spin box at 88,176), the details (598,136), then Start (24,136).
xdotool mousemove --window "$window" 110 187 click --repeat 3 1
xdotool key --window "$window" ctrl+a
xdotool type --window "$window" 16
xdotool mousemove --window "$window" 635 148 click 1
sleep 1
xdotool mousemove --window "$window" 60 148 click 1
sleep 3

# The client's place and size, and the frame around it.
frame_geometry "$window" || fail "openbox reported no frame extents"
frame_within "$width" "$height" || fail "$why"
[ "$client_h" -gt 600 ] || fail "the details are not shown (client height $client_h)"

[ -n "${SHOT:-}" ] && import -window root "$SHOT"

close_program "$close" "its close" || fail "$why"
echo "ok: within ${width}x${height}"
