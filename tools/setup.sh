#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and is missing.
# Usage: tools/setup.sh [--cross]   (--cross adds the mingw-w64 cross compilers and Wine)
set -euo pipefail

# binutils-mingw-w64 brings windres, which compiles the updater's .rc for the simulated machine
# too. qt6-base-dev is the viewer's (platform/gui) and brings the offscreen platform plugin that
# its tests and pictures use; the viewer draws its windows in DejaVu Sans.
packages=(cmake g++ make pkg-config git libboost-context-dev libgtest-dev libgmock-dev
          libbenchmark-dev libsndfile1-dev nlohmann-json3-dev libcli11-dev python3
          binutils-mingw-w64 qt6-base-dev fonts-dejavu-core)
if [[ "${1:-}" == "--cross" ]]; then
  packages+=(g++-mingw-w64-x86-64 g++-mingw-w64-i686 mingw-w64-x86-64-dev mingw-w64-i686-dev
             wine64 wine)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
