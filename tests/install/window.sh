#!/usr/bin/env bash
# The installed program under the X server xvfb-run started: its window maps,
# it runs with the installed libraries, and a close as a window manager sends
# it (WM_DELETE_WINDOW) ends it with exit code 0.
# Usage: window.sh PROGRAM LIBDIR X11_CLOSE
set -u
program=$1 libdir=$2 close=$3
export QT_QPA_PLATFORM=xcb

"$program" &
pid=$!
trap 'kill -9 $pid 2>/dev/null' EXIT
if ! timeout 20 xdotool search --sync --onlyvisible --name "^OVIX27 Test$" >/dev/null; then
  echo "FAIL: the installed program's window did not appear"
  exit 1
fi
status=0
for lib in libovixapi libovix27api; do
  loaded=$(grep -o "/[^ ]*/$lib\.so[.0-9]*$" "/proc/$pid/maps" | sort -u)
  if [ "$(dirname "$loaded")" = "$libdir" ]; then
    echo "ok: the program runs with $loaded"
  else
    echo "FAIL: the program runs with '${loaded:-no $lib}', not the one in $libdir"
    status=1
  fi
done
sleep 0.5
"$close" "OVIX27 Test" 5 || { echo "FAIL: no window to close"; exit 1; }
for _ in $(seq 80); do
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
if kill -0 $pid 2>/dev/null; then
  echo "FAIL: the program did not end within 8 s of the close"
  exit 1
fi
wait $pid
code=$?
if [ $code -eq 0 ]; then
  echo "ok: the installed program's window closed, exit 0"
else
  echo "FAIL: the installed program ended with $code after the close"
  status=1
fi
exit $status
