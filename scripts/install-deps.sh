#!/usr/bin/env bash
# Installs every Debian 12 package Orvalo builds, tests or runs with. Safe to run again.
set -euo pipefail

PACKAGES=(
  # build (clang: the second compiler of CI, with libFuzzer and the sanitizer runtimes)
  cmake ninja-build g++ pkg-config ccache clang-14 libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libsodium-dev libmsgpack-cxx-dev libboost-dev libminizip-dev zlib1g-dev libssl-dev
  nlohmann-json3-dev libcurl4-openssl-dev libgumbo-dev libzxing-dev liboath-dev
  libsecret-1-dev libicu-dev libmecab-dev mecab-ipadic-utf8
  qt6-base-dev libqt6opengl6-dev qt6-tools-dev qt6-svg-dev
  libx11-dev libxtst-dev libatspi2.0-dev at-spi2-core
  # the idle time for the idle lock (the X screen-saver extension)
  libxss-dev
  # the input helper's keys heard in other applications (XInput 2's raw key events)
  libxi-dev
  # the Safari extension's host opens the application's launch URL with xdg-open
  xdg-utils
  # data: the public-suffix list
  publicsuffix
  # the real tools the tests compare against
  openssh-client openssl argon2 oathtool python3
  # an sshd the SSH agent's tests log in to
  openssh-server
  # the independent browser-extension client of the bridge tests
  python3-websockets python3-cryptography
  # desktop session for tests: virtual display, keyring, session bus
  xvfb xauth xdotool gnome-keyring dbus
  # tests on the virtual display: a small window manager, setxkbmap and xprop, GTK for Python (a GTK login
  # window), the clipboard read from outside, the accessibility tree the walk finds widgets in, and a dark
  # desktop palette for the walk's dark pictures
  openbox x11-xkb-utils x11-utils python3-gi gir1.2-gtk-3.0 xclip gir1.2-atspi-2.0 qt6ct
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
# sudo resets the environment, so the variable is passed through env on the far side of it.
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
