#!/usr/bin/env bash
# Installs what the build, the tests, the package and the demo need on
# Debian 12 (only the packages that are missing), then configures and builds
# into build/.
# Sourced by run.sh and test.sh; run on its own it sets up and builds.
set -euo pipefail

OVIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OVIX_PACKAGES=(
  cmake g++ ninja-build pkg-config
  qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth fonts-dejavu-core fonts-liberation2
  clang-14 libclang-rt-14-dev
  libx11-dev xdotool x11-utils imagemagick procps
  iproute2 binutils dpkg-dev file lintian desktop-file-utils librsvg2-bin
  locales openbox qt6-charts-dev libqt6opengl6-dev libqcustomplot-dev libxcb1-dev
  valgrind python3
  libhdf5-dev hdf5-tools python3-h5py python3-numpy python3-pandas
  libtomlplusplus-dev
  nlohmann-json3-dev python3-jsonschema python3-junitparser chromium
  libsqlite3-dev sqlite3 libpq-dev postgresql
)

ovix_install_packages() {
  local missing=()
  for package in "${OVIX_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# ovix_build DIR [cmake options...]: configures (once) and builds DIR.
ovix_build() {
  local dir=$1
  shift
  cmake -S "$OVIX_ROOT" -B "$OVIX_ROOT/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$OVIX_ROOT/$dir" --parallel "$(nproc)"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  ovix_install_packages
  ovix_build build
fi
