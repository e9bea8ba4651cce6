#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, if missing.
# --windows installs what the Windows cross build needs instead: the 32-bit
# mingw-w64 compiler and 32-bit Wine (which needs the i386 architecture).
set -euo pipefail
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

if [ "${1:-}" = "--windows" ]; then
  packages=(g++-mingw-w64-i686 wine wine32 xvfb xdotool)
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    dpkg --print-foreign-architectures | grep -qx i386 || "${sudo_cmd[@]}" dpkg --add-architecture i386
    "${sudo_cmd[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  exit 0
fi

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libbenchmark-dev libcli11-dev
  libsdl2-dev libx11-dev libsndfile1-dev libsamplerate0-dev
  sox libsox-fmt-all xvfb xdotool espeak-ng clang libclang-rt-14-dev python3
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
