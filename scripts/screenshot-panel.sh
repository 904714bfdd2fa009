#!/usr/bin/env bash
# Takes docs/details-panel.png and docs/details-panel-block.png: the details
# panel after two minutes of a sample 8-channel run, trend and block view,
# drawn offscreen.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
OVIX_PACKAGES+=(libqcustomplot-dev)
ovix_install_packages
ovix_build build

export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
tool="$OVIX_ROOT/build/bench/monitor/monitor_panel_screenshot"
"$tool" "$OVIX_ROOT/docs/details-panel.png" trend
"$tool" "$OVIX_ROOT/docs/details-panel-block.png" block
echo "wrote docs/details-panel.png docs/details-panel-block.png"
