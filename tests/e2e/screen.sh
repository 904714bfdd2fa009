#!/usr/bin/env bash
# The built program on a screen of the given size under openbox: with 16
# channels running and the details open, the window with its frame (as the
# window manager reports it) lies within the screen, and the details are
# shown. With SHOT=FILE it also leaves a picture of the screen there.
# Usage: screen.sh PROGRAM SIMULATOR X11_CLOSE WIDTH HEIGHT (under xvfb-run
# with a screen of WIDTH x HEIGHT).
set -u
program=$1 sim=$2 close=$3 width=$4 height=$5

export QT_QPA_PLATFORM=xcb
pid= sim_pid= wm_pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

command -v openbox >/dev/null || fail "openbox is not installed"
openbox >/dev/null 2>&1 &
wm_pid=$!
"$sim" --port 11111 >/dev/null &
sim_pid=$!
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null && break; sleep 0.1; done
sleep 0.5

"$program" &
pid=$!
window=
for _ in $(seq 200); do
  window=$(xdotool search --onlyvisible --name '^OVIX27 Test$' 2>/dev/null | head -1)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "the window did not appear"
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
eval "$(xdotool getwindowgeometry --shell "$window")"
client_w=$WIDTH client_h=$HEIGHT
abs_x=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {print $4}')
abs_y=$(xwininfo -id "$window" | awk '/Absolute upper-left Y/ {print $4}')
extents=$(xprop -id "$window" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ' ')
[ -n "$extents" ] || fail "openbox reported no frame extents"
IFS=, read -r left right top bottom <<<"$extents"
frame_x=$((abs_x - left)) frame_y=$((abs_y - top))
frame_r=$((abs_x + client_w + right)) frame_b=$((abs_y + client_h + bottom))
echo "screen ${width}x${height}: client ${client_w}x${client_h} at $abs_x,$abs_y; frame $frame_x,$frame_y to $frame_r,$frame_b"
[ "$client_h" -gt 600 ] || fail "the details are not shown (client height $client_h)"
[ "$frame_x" -ge 0 ] && [ "$frame_y" -ge 0 ] || fail "the frame starts off the screen"
[ "$frame_r" -le "$width" ] && [ "$frame_b" -le "$height" ] || fail "the frame reaches past the screen"

[ -n "${SHOT:-}" ] && import -window root "$SHOT"

"$close" "OVIX27 Test" 5 >/dev/null
for _ in $(seq 80); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the program did not end after its close"
wait "$pid" || fail "the program ended with $?"
pid=
echo "ok: within ${width}x${height}"
