#!/usr/bin/env bash
# usage: scripts/deps.sh [--help]
#
# Installs the Debian 12 packages the build, the tests and the tools need, only those missing
# (with apt-get, through sudo unless run as root). The other scripts run it first.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/p' scripts/deps.sh | sed -e '$d' -e 's/^# \{0,1\}//'; }

case "${1:-}" in
  '') ;;
  -h | --help)
    usage
    exit 0
    ;;
  *)
    echo "deps.sh: unknown argument '$1'" >&2
    usage >&2
    exit 1
    ;;
esac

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
