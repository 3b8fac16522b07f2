# Sourced by run.sh and test.sh: installs what is missing from Debian's
# packages, then configures and builds into build/ (or $BUILD_DIR).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-qpa-plugins libgl-dev fonts-liberation libgtest-dev libgmock-dev
          desktop-file-utils appstream libxml2-utils groff-base man-db dpkg-dev file  # desktop files, cpack -G DEB
          libxcb1-dev qt6-wayland qt6-translations-l10n xvfb
          libudev-dev
          libgensio-dev ser2net
          libqcustomplot-dev  # the plot (QCustomPlot built for Qt 6: libqcustomplot2.1-qt6)
          ${EXTRA_PACKAGES:-})
# What bench.sh needs beside them: the virtual X server for --xcb, libxcb
# to play the window manager's ping there, and Qt Charts (with the OpenGL
# files its CMake package asks for) for the plot libraries' comparison.
BENCH_PACKAGES=(xvfb libxcb1-dev qt6-charts-dev libqt6opengl6-dev)

install_missing() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$BUILD_DIR"
}
