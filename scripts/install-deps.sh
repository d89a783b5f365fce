#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the test suites need.
# Only what is missing is installed; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev
  locales
  libyuv-dev libturbojpeg0-dev
  libopenh264-dev ffmpeg
  pulseaudio pulseaudio-utils sox
  pipewire pipewire-pulse wireplumber
  libavahi-client-dev libqrencode-dev
  librsvg2-bin zbar-tools
  iproute2 procps ethtool python3
  nodejs chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libfontconfig-dev libfreetype-dev
  xvfb xauth x11-utils dbus-daemon
)

# Some machines carry a Node.js build that ships its own npm and conflicts
# with Debian's npm package: ask for npm only where no npm exists.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
