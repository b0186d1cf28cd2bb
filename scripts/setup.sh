#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12.
# Safe to run twice. Must run as root.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
  echo "setup: run as root" >&2
  exit 1
fi

# libfdk-aac-dev lives in non-free.
src=/etc/apt/sources.list.d/debian.sources
if [ -f "$src" ]; then
  if ! grep -Eq '^Components:.*non-free( |$)' "$src"; then
    sed -i -E 's/^(Components:.*\bmain\b)(.*)$/\1\2 non-free/' "$src"
  fi
elif [ -f /etc/apt/sources.list ] && ! grep -Eq 'non-free( |$)' /etc/apt/sources.list; then
  sed -i -E 's/^(deb .* main)(.*)$/\1\2 non-free/' /etc/apt/sources.list
fi

pkgs=(
  build-essential cmake pkg-config clang-format clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libsoxr-dev libfdk-aac-dev
  libpulse-dev pulseaudio pulseaudio-utils
  libpipewire-0.3-dev pipewire pipewire-pulse wireplumber dbus
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  libwebrtc-audio-processing-dev
  ffmpeg mediainfo sox flite espeak-ng
)
# The Node.js client's tests need node and npm; the client is written for
# Node.js 20 (Debian 12's own nodejs is 18).
command -v node >/dev/null || pkgs+=(nodejs npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
