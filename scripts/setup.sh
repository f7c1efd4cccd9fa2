#!/usr/bin/env bash
# Shared by run.sh and test.sh: installs what is missing on a Debian 12 machine
# (as root) and builds. Sourced, not run.
set -euo pipefail

QF_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QF_BUILD=${QF_BUILD:-$QF_ROOT/build}

QF_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libasio-dev libnghttp2-dev libssl-dev openssl libsodium-dev nlohmann-json3-dev libicu-dev libfmt-dev
  libsdbus-c++-dev libqrcodegencpp-dev libgtest-dev libgmock-dev libbenchmark-dev

  python3 python3-cryptography python3-grpcio python3-protobuf protobuf-compiler
  xvfb xclip xsel x11-utils xdotool dbus util-linux iproute2 socat curl nghttp2-client hyperfine
  xfonts-base xauth weston libgl1-mesa-dri wl-clipboard python3-gi gir1.2-gdkpixbuf-2.0
  tmux python3-zeroconf python3-dnspython librsvg2-bin zbar-tools
  python3-dbusmock tcpdump
  # The mesh benches' anchor: rsync --fsync of the same clips over the same link.
  rsync
  # The history window script and its tests (tests/gui): GTK 3 and Tk, the SVG
  # loader for the pairing QR, cairo for drawn widgets, pytest, X properties
  # for the paste-target tests, gdbus to read the mock notification server,
  # zenity for the launchers' fallbacks.
  gir1.2-gtk-3.0 librsvg2-common python3-gi-cairo python3-tk python3-pytest python3-xlib libglib2.0-bin zenity
  # the tray, hotkey and desktop-integration tests: xfconf-query with xfconfd, the GNOME
  # media-keys schema for gsettings, desktop-file-validate, the D-Bus client in Python
  xfconf libxfconf-0-3 gsettings-desktop-schemas gnome-settings-daemon-common desktop-file-utils
  python3-dbus
)

qf_install_packages() {
  # One dpkg-query for the whole list: one run per package cost seconds on
  # every warm start. Unknown packages are absent from its answer (and named
  # on its standard error, which is not wanted here).
  local wanted=() p
  for p in "${QF_PACKAGES[@]}"; do
    if [[ $p != \#* ]]; then wanted+=("$p"); fi
  done
  local -A installed=()
  local name status
  while IFS=' ' read -r name status; do
    if [[ $status == 'install ok installed' ]]; then installed[$name]=1; fi
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
  local missing=()
  for p in "${wanted[@]}"; do
    if [[ -z ${installed[$p]:-} ]]; then missing+=("$p"); fi
  done
  if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
      echo "Missing packages: ${missing[*]} (run as root to install them)" >&2
      return 1
    fi
    echo "Installing: ${missing[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# qf_build [TARGET…]: configures $QF_BUILD once (build type $QF_BUILD_TYPE, Debug
# by default) and builds the given targets, or everything.
qf_build() {
  export CCACHE_BASEDIR=$(dirname "$QF_ROOT") CCACHE_NOHASHDIR=1
  local jobs
  jobs=${QF_JOBS:-$(nproc)}
  if [[ ! -f $QF_BUILD/build.ninja ]]; then
    cmake -S "$QF_ROOT" -B "$QF_BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${QF_BUILD_TYPE:-Debug}" >/dev/null
  fi
  local targets=()
  (($#)) && targets=(--target "$@")
  cmake --build "$QF_BUILD" -j "$jobs" "${targets[@]}"
}
