#!/usr/bin/env bash
# Takes the README's pictures of the test window against the simulator,
# under Xvfb: docs/window-run.png (a run, four channels and the
# thermometer), docs/window-stopping.png (a stop that the server is slow to
# answer), docs/window-error.png (the box of a run whose connection dropped)
# and docs/window-details.png (the details panel during a 16-channel run,
# on a 1280 x 800 screen under openbox).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
if [ -z "${OVIX_IN_XVFB:-}" ]; then
  ovix_install_packages
  ovix_build build
  OVIX_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1600x1200x24" bash "${BASH_SOURCE[0]}"
fi

export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d)
if (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null; then
  echo "Something already listens on 127.0.0.1:11111; stop it first." >&2
  exit 1
fi
sim= app=
trap 'kill $app $sim 2>/dev/null; rm -rf "$XDG_RUNTIME_DIR"' EXIT

# open_window [SIMULATOR FLAGS...]: a fresh simulator and program.
open_window() {
  kill $app $sim 2>/dev/null || true
  wait 2>/dev/null || true
  "$OVIX_ROOT/build/standin/crate-sim/ovix-crate-sim" --port 11111 "$@" >/dev/null &
  sim=$!
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null && break; sleep 0.1; done
  "$OVIX_ROOT/build/app/ovix27-test" &
  app=$!
  timeout 20 xdotool search --sync --onlyvisible --name "^OVIX27 Test$" >/dev/null
  sleep 0.5
}
# The window sits at 237,289; places below are the controls' own.
at() { xdotool mousemove $((237 + $1)) $((289 + $2)) click 1; sleep 0.2; }
keys() { xdotool key --delay 150 "$@"; sleep 0.3; }
shot() { import -window root -crop "$1" +repage "$OVIX_ROOT/docs/$2"; echo "wrote docs/$2"; }
# The test window alone, whatever its size.
shot_window() {
  import -window "$(xdotool search --onlyvisible --name "^OVIX27 Test$" | head -1)" "$OVIX_ROOT/docs/$1"
  echo "wrote docs/$1"
}
four_channels() {
  at 100 187; keys Up Up Up                          # Ch Cnt: 4
  at 232 186                                         # Thermometer
  at 116 258; keys Down Down Down Down Down Return    # LCH2: input 6
  at 116 282; keys Down Down Down Down Down Down Down Down Down Down Return  # LCH3: input 11
  at 116 306; keys End Return                        # LCH4: input 16, the sine
}

open_window
four_channels
at 61 148                                            # Start Test
sleep 3.5
shot 710x392+237+289 window-run.png

open_window --stall stop
four_channels
at 61 148
sleep 2.5
at 141 148                                           # Stop Test: the stop stalls for 3 s
sleep 0.3
shot 710x392+237+289 window-stopping.png

open_window --drop-after 100
four_channels
at 61 148
timeout 10 xdotool search --sync --onlyvisible --name "^OVIX27 Error$" >/dev/null
sleep 0.5
shot 1600x1200+0+0 window-error-full.png
# The box stands over the window: take both.
convert "$OVIX_ROOT/docs/window-error-full.png" -crop 760x420+212+279 +repage "$OVIX_ROOT/docs/window-error.png"
rm -f "$OVIX_ROOT/docs/window-error-full.png"
keys Return

# The details on a screen of 1280 x 800 under openbox, 16 channels running:
# the whole screen, as the operator sees it there.
kill $app $sim 2>/dev/null || true
wait 2>/dev/null || true
app= sim=
xvfb-run -a -s "-screen 0 1280x800x24" env SHOT="$OVIX_ROOT/docs/window-details.png" \
  bash "$OVIX_ROOT/tests/e2e/screen.sh" "$OVIX_ROOT/build/app/ovix27-test" \
  "$OVIX_ROOT/build/standin/crate-sim/ovix-crate-sim" "$OVIX_ROOT/build/tests/e2e/x11-close" 1280 800
echo "wrote docs/window-details.png"
