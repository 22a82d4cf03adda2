#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Kelo needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev ccache clang-format clang-tidy
  # libraries
  portaudio19-dev libasound2-dev
  libboost-dev libssl-dev ca-certificates
  libcurl4-openssl-dev libcpp-httplib-dev
  nlohmann-json3-dev libcli11-dev libfmt-dev libexpected-dev
  libx11-dev libxtst-dev libxi-dev libxext-dev libxrandr-dev libxkbcommon-dev libicu-dev
  libwayland-dev wayland-protocols
  libatspi2.0-dev libsecret-1-dev libsqlite3-dev
  libayatana-appindicator3-dev libgtk-3-dev libnotify-dev libcanberra-dev
  libpocketsphinx-dev pocketsphinx-en-us libsphinxbase-dev
  # recorded speech the recogniser is measured on
  pocketsphinx-testdata
  # opens the sign-in page, the user portal and the help page in the browser
  xdg-utils
  # emoji table generation
  unicode-data unicode-cldr-core python3
  # real components used by tests and the demo
  xvfb x11-utils x11-xserver-utils x11-xkb-utils openbox at-spi2-core dbus dbus-x11
  gnome-keyring libsecret-tools pulseaudio pulseaudio-utils libasound2-plugins
  sway grim mutter
  espeak-ng flite sox xdotool xterm python3-gi gir1.2-gtk-3.0 gir1.2-atspi-2.0
  # the shells whose completion scripts `kelo completion` writes
  zsh fish
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
