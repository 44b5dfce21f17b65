#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the tools need; only what is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libssl-dev zlib1g-dev libpugixml-dev libhidapi-dev libbluetooth-dev libsystemd-dev
  qt6-base-dev libxcb1-dev
  python3 socat libtiff-dev libtiff-tools openssl iproute2 dbus-daemon
  xvfb xauth xdotool imagemagick fonts-dejavu-core poppler-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
