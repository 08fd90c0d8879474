#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only what is
# missing, so a second run is quick.
set -euo pipefail
packages=(
  cmake ninja-build ccache g++ pkg-config clang-format python3
  libpoco-dev libjsoncpp-dev libjsonrpccpp-dev libmodbus-dev libeigen3-dev
  coinor-libclp-dev libpugixml-dev liborocos-kdl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
