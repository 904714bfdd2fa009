#!/usr/bin/env bash
# Takes docs/window-run.png: the test window during a run against the
# simulator, four channels and the thermometer on, under Xvfb.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
if [ -z "${OVIX_IN_XVFB:-}" ]; then
  ovix_install_packages
  ovix_build build
  OVIX_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24" bash "${BASH_SOURCE[0]}"
fi

export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d)
out="$OVIX_ROOT/docs/window-run.png"
if (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null; then
  echo "Something already listens on 127.0.0.1:11111; stop it first." >&2
  exit 1
fi
"$OVIX_ROOT/build/standin/crate-sim/ovix-crate-sim" --port 11111 >/dev/null &
sim=$!
"$OVIX_ROOT/build/app/ovix27-test" &
app=$!
trap 'kill $app $sim 2>/dev/null; rm -rf "$XDG_RUNTIME_DIR"' EXIT
timeout 20 xdotool search --sync --onlyvisible --name "^OVIX27 Test$" >/dev/null
sleep 0.5
# The window sits at 237,289; places below are the controls' own.
at() { xdotool mousemove $((237 + $1)) $((289 + $2)) click 1; sleep 0.2; }
keys() { xdotool key --delay 150 "$@"; sleep 0.3; }
at 100 187; keys Up Up Up                          # Ch Cnt: 4
at 232 186                                         # Thermometer
at 116 258; keys Down Down Down Down Down Return    # LCH2: input 6
at 116 282; keys Down Down Down Down Down Down Down Down Down Down Return  # LCH3: input 11
at 116 306; keys End Return                        # LCH4: input 16, the sine
at 61 148                                          # Start Test
sleep 3.5
import -window root -crop 710x392+237+289 +repage "$out"
echo "wrote $out"
