# Sourced by run.sh, test.sh, bench.sh and fuzz.sh: installs what is missing
# from Debian's packages, then configures and builds into build/ (or $BUILD_DIR).
# PACKAGES starts as what the program and its build need; a script that needs
# more adds TEST_PACKAGES or BENCH_PACKAGES before install_missing.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

# The program, its build, and what it loads at run time (Qt's X11 and Wayland
# plugins, Qt's Czech texts, Arial's stand-in); Qt's SVG renderer makes the
# window's icon from its SVG at build time.
PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-svg-dev qt6-qpa-plugins libgl-dev fonts-liberation
          libxcb1-dev qt6-wayland qt6-translations-l10n libudev-dev libgensio-dev
          libqcustomplot-dev  # the plot (QCustomPlot built for Qt 6: libqcustomplot2.1-qt6)
          ${EXTRA_PACKAGES:-})
# The tests beside them: GoogleTest; the desktop files' and the package's
# checkers; a virtual X server (xvfb-run needs xauth); ser2net as the far end
# of ports on other machines, installed with its service off (see below);
# Python as the search's oracle.
TEST_PACKAGES=(libgtest-dev libgmock-dev desktop-file-utils appstream libxml2-utils groff-base man-db dpkg-dev file
               xvfb xauth ser2net python3)
# The benchmark beside the tests: Xvfb for --xcb, libxcb to play the window
# manager's ping there, a real ser2net, socat to read it as a plain client
# does, and Qt Charts (with the OpenGL files its CMake package asks for) for
# the plot libraries' comparison.
BENCH_PACKAGES=(xvfb xauth libxcb1-dev ser2net socat qt6-charts-dev libqt6opengl6-dev)

# Debian's ser2net starts a service at install and at every boot that serves
# the machine's /dev/ttyS0 and /dev/ttyS1 on local TCP ports, to every local
# user, past the dialout group. The tests and the benchmark start their own
# ser2net on 127.0.0.1 with a pseudo-terminal, so when the set-up installs it,
# no service may start during the install (a policy-rc.d that says no, the
# admin's own put back after), and the service is then disabled, for systemd
# and SysV init alike (upgrades keep it so), and stopped where systemd runs.
# A ser2net installed before is left as its owner set it up.
POLICY_RC=/usr/sbin/policy-rc.d
POLICY_RC_KEPT=$POLICY_RC.before-ser2net

put_policy_back() {
    if [ -e "$POLICY_RC_KEPT" ]; then
        "${SUDO[@]}" mv -f "$POLICY_RC_KEPT" "$POLICY_RC"
    else
        "${SUDO[@]}" rm -f "$POLICY_RC"
    fi
}

install_quiet_ser2net() {
    [ -e "$POLICY_RC" ] && "${SUDO[@]}" mv -f "$POLICY_RC" "$POLICY_RC_KEPT"
    trap put_policy_back EXIT
    printf '#!/bin/sh\n# The set-up is installing ser2net: no service starts meanwhile.\nexit 101\n' |
        "${SUDO[@]}" tee "$POLICY_RC" >/dev/null
    "${SUDO[@]}" chmod 755 "$POLICY_RC"
    DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends ser2net
    put_policy_back
    trap - EXIT
    "${SUDO[@]}" deb-systemd-helper disable ser2net.service >/dev/null 2>&1 || true
    "${SUDO[@]}" update-rc.d ser2net disable >/dev/null 2>&1 || true
    if [ -d /run/systemd/system ]; then
        "${SUDO[@]}" systemctl disable --now ser2net.service >/dev/null 2>&1 || true
    fi
    echo "ser2net is installed for the tests with its service disabled and not running" \
         "(the tests start their own on 127.0.0.1)."
}

# A ser2net that an earlier set-up installed started its service with
# Debian's own /etc/ser2net.yaml. Whether its owner wants that, only the owner
# knows: say so, and how to stop it.
warn_stock_ser2net() {
    local enabled=no
    if ls /etc/systemd/system/*.wants/ser2net.service /etc/rc[2-5].d/S*ser2net >/dev/null 2>&1; then enabled=yes; fi
    [ $enabled = yes ] || return 0
    local shipped
    shipped=$(dpkg-query -W -f='${Conffiles}' ser2net 2>/dev/null | awk '$1 == "/etc/ser2net.yaml" { print $2 }')
    [ -n "$shipped" ] && [ "$(md5sum </etc/ser2net.yaml 2>/dev/null | cut -d' ' -f1)" = "$shipped" ] || return 0
    echo "Note: ser2net's service is enabled with Debian's own /etc/ser2net.yaml, which serves /dev/ttyS0 and"
    echo "/dev/ttyS1 on local TCP ports to every user of this machine. The tests do not need it; to turn it off:"
    echo "  sudo systemctl disable --now ser2net    (without systemd: sudo update-rc.d ser2net disable)"
}

install_missing() {
    local wanted missing=() others=() p
    wanted=$(printf '%s\n' "${PACKAGES[@]}" | sort -u)
    for p in $wanted; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        SUDO=()
        [ "$(id -u)" -ne 0 ] && SUDO=(sudo)
        for p in "${missing[@]}"; do
            [ "$p" = ser2net ] || others+=("$p")
        done
        echo "Installing: ${missing[*]}"
        "${SUDO[@]}" apt-get update -qq
        if [ ${#others[@]} -gt 0 ]; then
            DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${others[@]}"
        fi
        if [ ${#others[@]} -lt ${#missing[@]} ]; then
            install_quiet_ser2net
        fi
    fi
    if grep -qx ser2net <<<"$wanted"; then
        warn_stock_ser2net
    fi
}

build() {
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$BUILD_DIR"
}
