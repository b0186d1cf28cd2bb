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
  libsndfile1-dev nasm dpkg-dev
  libpulse-dev pulseaudio pulseaudio-utils
  libpipewire-0.3-dev pipewire pipewire-pulse wireplumber dbus
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  libwebrtc-audio-processing-dev
  ffmpeg mediainfo sox flite espeak-ng
  # Outside readers of our files in the tests: GStreamer's MPEG-4 demuxer
  # (good), its AAC decoder (libav) and gst-discoverer-1.0 (base-apps).
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  gstreamer1.0-plugins-base-apps
  patchelf dpkg-dev
)
# FFmpeg's source package: the build makes an LGPL library of its AAC
# decoder alone (CMakeLists.txt), so apt needs the deb-src entries.
# Its entries are the system's own binary entries, as deb-src.
srcs=/etc/apt/sources.list.d/tavlo-src
if [ ! -f "$srcs.sources" ] && [ ! -f "$srcs.list" ]; then
  if [ -f "$src" ]; then
    sed -E 's/^Types:.*/Types: deb-src/' "$src" >"$srcs.sources"
  else
    sed -nE 's/^deb (.*)$/deb-src \1/p' /etc/apt/sources.list >"$srcs.list"
  fi
  fresh_sources=1
fi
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

# Unpacked where CMakeLists.txt looks for it (TAVLO_FFMPEG_SOURCE).
ffsrc=/usr/local/src/tavlo/ffmpeg
if [ ! -x "$ffsrc/configure" ]; then
  if [ -n "${fresh_sources:-}" ]; then apt-get update -q; fi
  work=$(mktemp -d)
  (cd "$work" && apt-get source -q --download-only ffmpeg &&
    dpkg-source -x --no-check ffmpeg_*.dsc src)
  mkdir -p "$(dirname "$ffsrc")"
  rm -rf "$ffsrc"
  mv "$work/src" "$ffsrc"
  rm -rf "$work"
fi
