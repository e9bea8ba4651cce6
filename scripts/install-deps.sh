#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, if missing.
# --windows installs what the Windows cross build needs instead: the 32-bit
# mingw-w64 compiler and 32-bit Wine (which needs the i386 architecture), and
# the PulseAudio server and client tools the Windows playback check uses.
# --bench installs what the side-by-side benchmark runs against (csound), which
# the build and the tests do not need.
set -euo pipefail
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# Installs those of the given packages that are not installed yet; with
# VELMORA_NEEDS_I386=1 the i386 architecture is added first when it is.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  if [ "${VELMORA_NEEDS_I386:-0}" = 1 ]; then
    dpkg --print-foreign-architectures | grep -qx i386 || "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

if [ "${1:-}" = "--windows" ]; then
  VELMORA_NEEDS_I386=1 install_missing g++-mingw-w64-i686 wine wine32 xvfb xdotool pulseaudio pulseaudio-utils
  exit 0
fi

if [ "${1:-}" = "--bench" ]; then
  install_missing csound
  exit 0
fi

install_missing \
  build-essential cmake pkg-config git \
  libgtest-dev libbenchmark-dev libcli11-dev \
  libsdl2-dev libx11-dev libsndfile1-dev libsamplerate0-dev \
  libebur128-dev libfftw3-dev libcairo2-dev fonts-dejavu-core \
  sox libsox-fmt-all xvfb xdotool espeak-ng clang libclang-rt-14-dev python3 \
  pulseaudio pulseaudio-utils
