# shellcheck shell=bash
# What the end-to-end scripts share (program.sh, screen.sh, plan.sh), sourced
# by each: the simulator, openbox and the program as child processes ended by
# their PIDs, the windows found by their titles, the frame the window manager
# puts around a window, and waits. Needs xdotool, xwininfo and xprop.
#   . "$(dirname "$0")/x11_helpers.sh"

pid= sim_pid= wm_pid=

# The program ($pid), the simulator ($sim_pid), everything at the end.
stop_program() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; pid=; }
stop_sim() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; sim_pid=; }
stop_all() {
  stop_program
  stop_sim
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  wait 2>/dev/null
}

# start_sim SIMULATOR [FLAG...]: the simulator on 127.0.0.1:11111 (any one
# started before is stopped), once it accepts a connection; 1 when it does
# not within 5 s.
start_sim() {
  stop_sim
  local program=$1
  shift
  "$program" --port 11111 "$@" >/dev/null &
  sim_pid=$!
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# start_openbox: the window manager ($wm_pid); 1 when it is not installed.
start_openbox() {
  command -v openbox >/dev/null || return 1
  openbox >/dev/null 2>&1 &
  wm_pid=$!
}

# mapped TITLE: a window of this title is shown.
mapped() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }

# wait_mapped TITLE SECONDS, wait_unmapped TITLE SECONDS: 1 when it is not
# shown (or still shown) after that long.
wait_mapped() {
  for _ in $(seq $(($2 * 10))); do mapped "$1" && return 0; sleep 0.1; done
  return 1
}
wait_unmapped() {
  for _ in $(seq $(($2 * 10))); do mapped "$1" || return 0; sleep 0.1; done
  return 1
}

# window_id TITLE SECONDS: prints the id of the first shown window of this
# title once there is one; 1 when none is shown after that long.
window_id() {
  local id
  for _ in $(seq $(($2 * 10))); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

# wait_exit PID SECONDS: the process's exit code, or 124 if it is still running.
wait_exit() {
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; return $?; }
    sleep 0.1
  done
  return 124
}

# close_program X11_CLOSE WHAT: the close request a window manager sends, to
# the window "OVIX27 Test"; the program ($pid) then has 8 s to end with exit
# 0. 1 with the reason in $why ("the program did not end after WHAT", "the
# program ended with N") when it does not.
close_program() {
  "$1" "OVIX27 Test" 5 >/dev/null
  wait_exit "$pid" 8
  local code=$?
  why=
  if [ $code -eq 124 ]; then
    why="the program did not end after $2"
    return 1
  fi
  pid=
  [ $code -eq 0 ] || why="the program ended with $code"
  [ -z "$why" ]
}

# frame_geometry WINDOW: the client's size and place (client_w, client_h,
# abs_x, abs_y) and the frame the window manager puts around it (frame_x,
# frame_y to frame_r, frame_b); 1 when the window manager reports no frame
# extents.
frame_geometry() {
  local WIDTH HEIGHT X Y SCREEN WINDOW extents left right top bottom
  eval "$(xdotool getwindowgeometry --shell "$1")"
  client_w=$WIDTH client_h=$HEIGHT
  abs_x=$(xwininfo -id "$1" | awk '/Absolute upper-left X/ {print $4}')
  abs_y=$(xwininfo -id "$1" | awk '/Absolute upper-left Y/ {print $4}')
  extents=$(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ' ')
  [ -n "$extents" ] || return 1
  IFS=, read -r left right top bottom <<<"$extents"
  frame_x=$((abs_x - left)) frame_y=$((abs_y - top))
  frame_r=$((abs_x + client_w + right)) frame_b=$((abs_y + client_h + bottom))
}

# frame_within WIDTH HEIGHT (after frame_geometry): says the geometry; 1 with
# the reason in $why when the frame does not lie within the screen.
frame_within() {
  echo "screen ${1}x${2}: client ${client_w}x${client_h} at $abs_x,$abs_y; frame $frame_x,$frame_y to $frame_r,$frame_b"
  why=
  if [ "$frame_x" -lt 0 ] || [ "$frame_y" -lt 0 ]; then
    why="the frame starts off the screen"
  elif [ "$frame_r" -gt "$1" ] || [ "$frame_b" -gt "$2" ]; then
    why="the frame reaches past the screen"
  fi
  [ -z "$why" ]
}
