#!/usr/bin/env bash
# Installs the Debian packages that are missing (Debian 12 and 13), then
# configures and builds. Two sets: what running the program needs
# (OVIX_RUN_PACKAGES: the build of the program, the libraries, the simulator
# and ovix27-cli, and Xvfb to see the window without a screen) and what the
# tests add (OVIX_TEST_PACKAGES). run.sh installs the first, test.sh both.
# Sourced by run.sh and test.sh; run on its own it installs both sets and
# builds into build/ (the tests' configuration).
set -euo pipefail

OVIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What the build needs, with every library a part is built against (a
# library the build links goes here, even when only a test uses its data),
# the font the window is laid out with, and Xvfb.
OVIX_RUN_PACKAGES=(
  cmake g++ ninja-build pkg-config
  qt6-base-dev libqt6opengl6-dev libqcustomplot-dev libxcb1-dev
  libhdf5-dev nlohmann-json3-dev libtomlplusplus-dev libsqlite3-dev libpq-dev
  fonts-liberation2
  xvfb xauth
)

# What the tests, the sanitizer and fuzz builds, the package checks and the
# benchmarks add (Qt Charts: only a benchmark compares against it); a
# package only a test or a test's server uses (a database server, a browser)
# goes here. clang and libclang-rt-dev are the release's default
# compiler (clang 14 on Debian 12, 19 on Debian 13).
OVIX_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev qt6-charts-dev
  fonts-dejavu-core
  clang libclang-rt-dev
  libx11-dev xdotool x11-utils imagemagick procps openbox
  iproute2 binutils dpkg-dev file lintian desktop-file-utils librsvg2-bin
  build-essential debhelper dh-python
  locales valgrind
  python3 python3-numpy python3-pytest python3-setuptools python3-wheel python3-venv
  hdf5-tools python3-h5py python3-pandas
  python3-jsonschema python3-junitparser chromium xdg-utils
  sqlite3 postgresql
)

# Where apt's full output goes; the terminal gets one line a phase.
OVIX_APT_LOG=$OVIX_ROOT/build/setup-apt.log

# ovix_missing_packages SET: the packages of SET ("run" or "test", which
# includes run) that are not installed, one a line.
ovix_missing_packages() {
  local wanted=("${OVIX_RUN_PACKAGES[@]}")
  [ "${1:-test}" = run ] || wanted+=("${OVIX_TEST_PACKAGES[@]}")
  # A name another installed package provides counts as there (on Debian
  # 13, qt6-base-dev provides libqt6opengl6-dev).
  local provided
  provided=" $(dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' 2>/dev/null |
    sed -n 's/^ii *|//p' | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u | tr '\n' ' ') "
  local package
  for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" && continue
    [[ $provided == *" $package "* ]] || echo "$package"
  done
}

# ovix_apt_phase NAME COMMAND...: runs one apt phase into the log and says
# in one line how it went; on failure the end of the log follows.
ovix_apt_phase() {
  local name=$1
  shift
  local started=$SECONDS
  echo "=== $name: $*" >>"$OVIX_APT_LOG"
  if "$@" >>"$OVIX_APT_LOG" 2>&1; then
    echo "apt: $name done in $((SECONDS - started)) s"
  else
    local code=$?
    echo "apt: $name failed ($code); the last lines of $OVIX_APT_LOG:" >&2
    tail -n 15 "$OVIX_APT_LOG" >&2
    return $code
  fi
}

# ovix_install_packages [run|test]: installs what is missing of the set (as
# root directly, else through sudo). Without either it names the packages
# and the command, and exits 2.
ovix_install_packages() {
  local missing=()
  mapfile -t missing < <(ovix_missing_packages "${1:-test}")
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "These Debian packages are missing: ${missing[*]}" >&2
      echo "Neither root nor sudo is at hand to install them; as root, run:" >&2
      echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
      echo "then run this command again." >&2
      exit 2
    fi
    sudo=(sudo)
  fi
  mkdir -p "$(dirname "$OVIX_APT_LOG")"
  : >"$OVIX_APT_LOG"
  echo "Installing ${#missing[@]} Debian packages: ${missing[*]} (apt's output: ${OVIX_APT_LOG#"$OVIX_ROOT/"})"
  local apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -o Dpkg::Use-Pty=0)
  ovix_apt_phase "package lists" "${apt[@]}" update
  ovix_apt_phase "download" "${apt[@]}" install --no-install-recommends --download-only "${missing[@]}"
  ovix_apt_phase "install" "${apt[@]}" install --no-install-recommends "${missing[@]}"
  local summary
  summary=$(grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$OVIX_APT_LOG" | tail -n1 || true)
  [ -z "$summary" ] || echo "apt: $summary"
}

# ovix_build DIR [cmake options...]: configures (once) and builds DIR, with
# OVIX_JOBS jobs (default: one a processor).
ovix_build() {
  local dir=$1
  shift
  cmake -S "$OVIX_ROOT" -B "$OVIX_ROOT/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$OVIX_ROOT/$dir" --parallel "${OVIX_JOBS:-$(nproc)}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  ovix_install_packages test
  ovix_build build
fi
