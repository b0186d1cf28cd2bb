#!/usr/bin/env bash
# Builds the shipped program in Release and makes what a host app carries,
# into dist/ (or the folder given):
#   tavlo-audio_<version>_amd64.deb            for apt-get install ./...
#   tavlo-audio-<version>-linux-x86_64.tar.gz  a relocatable bundle: bin/,
#       lib/ (every library a desktop may lack, each with its own $ORIGIN
#       run path), share/ (the en-US speech model), LICENSE, the licence
#       texts of everything inside (licenses/) and THIRD-PARTY-NOTICES
#   tavlo-audio-linux-x64-<version>.tgz        npm: that bundle, os linux, cpu x64
#   tavlo-audio-<version>.tgz                  npm: the Node.js client
# TAVLO_PACKAGE_BUILD names the build folder (build-release), TAVLO_WERROR=ON
# makes warnings errors as in our CI.
set -euo pipefail
trap 'echo "package: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
root=$PWD
out=$(realpath -m "${1:-dist}")
build=${TAVLO_PACKAGE_BUILD:-build-release}

version=$(sed -nE 's/^project\(tavlo-audio VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
node_version=$(node -p 'require("./clients/node/package.json").version')
if [ "$version" != "$node_version" ]; then
  echo "package: CMakeLists.txt says $version, clients/node/package.json $node_version" >&2
  exit 1
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release ${TAVLO_WERROR:+-DTAVLO_WERROR=$TAVLO_WERROR} \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target tavlo-audio

rm -rf "$out" && mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files a desktop always has: the C library (its loader, libm,
# libresolv...) and the C++ and GCC runtimes. The sound servers' client
# libraries come with the system too: only the backend modules load them.
source "$root/scripts/system-libraries.sh"

# The Debian package that installed file $1 (under /usr or, as dpkg may
# have recorded it, under /lib).
package_of() {
  local real pkg
  real=$(realpath "$1")
  for p in "$real" "${real#/usr}" "$1"; do
    pkg=$(dpkg -S "$p" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$pkg" ] && { echo "$pkg"; return 0; }
  done
  echo "package: no Debian package has $1" >&2
  return 1
}

# Licence summary of a Debian copyright file: its License: short names.
licences_of() {
  { grep -E '^License:' "$1" || true; } | sed -E 's/^License: *//' | sort -u | paste -sd ';' | sed 's/;/; /g'
}

# The source our LGPL AAC decoder was built from (CMakeLists.txt).
ffmpeg_src=/usr/local/src/tavlo/ffmpeg
ffmpeg_version=$(dpkg-parsechangelog -l "$ffmpeg_src/debian/changelog" -S Version)

# --- the .deb -----------------------------------------------------------
deb=$work/deb
DESTDIR=$deb cmake --install "$build" --prefix /usr --strip >/dev/null
mkdir -p "$deb/usr/share/doc/tavlo-audio" "$deb/DEBIAN"
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: tavlo-audio"
  echo
  echo "Files: *"
  echo "Copyright: The tavlo-audio authors"
  echo "License: MIT"
  sed 's/^/ /; s/^ $/ ./' LICENSE
  echo
  echo "Files: usr/lib/tavlo-audio/libtavlo_aacdec.so"
  echo "Copyright: the FFmpeg developers"
  echo "License: LGPL-2.1+"
  echo " FFmpeg's AAC decoder alone, built without any GPL part from Debian's"
  echo " ffmpeg source package $ffmpeg_version (apt-get source ffmpeg=$ffmpeg_version)."
  echo " On Debian systems the LGPL is in /usr/share/common-licenses/LGPL-2.1."
  echo
  echo "Files: compiled in: nlohmann-json (header-only)"
  echo "Copyright: Niels Lohmann"
  echo "License: MIT"
} >"$deb/usr/share/doc/tavlo-audio/copyright"

# Dependencies by Debian names, from the libraries each file links. The
# program needs either sound server's client library, not both.
mkdir -p "$work/shlibs/debian"
printf 'Source: tavlo-audio\n\nPackage: tavlo-audio\nArchitecture: amd64\n' >"$work/shlibs/debian/control"
shlibs() {
  (cd "$work/shlibs" && dpkg-shlibdeps -O -l"$deb/usr/lib/tavlo-audio" --ignore-missing-info "$@" 2>/dev/null) |
    sed -n 's/^shlibs:Depends=//p'
}
main_deps=$(shlibs "$deb/usr/bin/tavlo-audio" "$deb/usr/lib/tavlo-audio/libtavlo_aacdec.so")
server_dep() {
  shlibs "$1" | tr ',' '\n' | sed 's/^ *//' | grep -E "^$2 "
}
pulse_dep=$(server_dep "$deb/usr/lib/tavlo-audio/tavlo-audio-pulse.so" libpulse0)
pipewire_dep=$(server_dep "$deb/usr/lib/tavlo-audio/tavlo-audio-pipewire.so" 'libpipewire-0.3-0')
cat >"$deb/DEBIAN/control" <<EOF
Package: tavlo-audio
Version: $version
Architecture: amd64
Maintainer: The tavlo-audio authors <tavlo-audio@localhost>
Section: sound
Priority: optional
Depends: $main_deps, $pulse_dep | $pipewire_dep
Recommends: pocketsphinx-en-us
Installed-Size: $(du -sk "$deb/usr" | cut -f1)
Description: audio helper of a meeting-notes app
 Records the microphone and what the computer plays into two time-aligned
 HE-AAC files through PulseAudio or PipeWire, streams 16 kHz PCM and levels
 to its host as JSON events, transcribes live, and joins, inspects and
 compacts recording directories.
EOF
dpkg-deb --root-owner-group --build "$deb" "$out/tavlo-audio_${version}_amd64.deb" >/dev/null

# --- the relocatable bundle ---------------------------------------------
name=tavlo-audio-$version-linux-x86_64
bundle=$work/$name
mkdir -p "$bundle/bin" "$bundle/lib/tavlo-audio" "$bundle/share/pocketsphinx/model" "$bundle/licenses"
cp "$deb/usr/bin/tavlo-audio" "$bundle/bin/"
cp "$deb"/usr/lib/tavlo-audio/tavlo-audio-*.so "$bundle/lib/tavlo-audio/"
cp "$deb"/usr/lib/tavlo-audio/libtavlo_aacdec.so "$bundle/lib/"
patchelf --set-rpath '$ORIGIN' "$bundle/lib/libtavlo_aacdec.so"
patchelf --set-rpath '$ORIGIN/../lib' "$bundle/bin/tavlo-audio"
cp -r /usr/share/pocketsphinx/model/en-us "$bundle/share/pocketsphinx/model/"
cp LICENSE "$bundle/"

# Every library the program loads that a desktop may not have, by its
# soname and as a file (npm keeps no links).
declare -A packages=([nlohmann-json3-dev]="compiled in" [pocketsphinx-en-us]="share/pocketsphinx/model/en-us")
while read -r soname path; do
  system_library "$soname" && continue
  [ "$soname" = libtavlo_aacdec.so ] && continue
  cp -L "$path" "$bundle/lib/$soname"
  chmod 644 "$bundle/lib/$soname"
  patchelf --set-rpath '$ORIGIN' "$bundle/lib/$soname"
  pkg=$(package_of "$path")
  packages[$pkg]="${packages[$pkg]:+${packages[$pkg]}, }lib/$soname"
done < <(ldd "$bundle/bin/tavlo-audio" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }')

{
  echo "# Third-party software in this bundle"
  echo
  echo "tavlo-audio itself is under the MIT licence (LICENSE). It carries the"
  echo "following, each from Debian $(cut -d. -f1 /etc/debian_version); the full"
  echo "copyright and licence texts are in licenses/<package>.copyright."
  echo "The libraries are linked dynamically and may be replaced by compatible"
  echo "builds of the same soname. Not carried: the C library, the C++ and GCC"
  echo "runtimes, libpulse and libpipewire, which the system provides."
  echo
  echo "| Debian package | version | licences | files |"
  echo "| --- | --- | --- | --- |"
  for pkg in $(printf '%s\n' "${!packages[@]}" | sort); do
    copyright=/usr/share/doc/$pkg/copyright
    cp "$copyright" "$bundle/licenses/$pkg.copyright"
    licences=$(licences_of "$copyright")
    echo "| $pkg | $(dpkg-query -W -f='${Version}' "$pkg") | ${licences:-see its copyright file} | ${packages[$pkg]} |"
  done
  # Built by us from Debian's source package, with no GPL part: its source
  # is that package, `apt-get source ffmpeg=VERSION`.
  cp "$ffmpeg_src/debian/copyright" "$bundle/licenses/ffmpeg.copyright"
  cp "$ffmpeg_src/COPYING.LGPLv2.1" "$bundle/licenses/ffmpeg.LGPL-2.1"
  echo "| ffmpeg | $ffmpeg_version (source; AAC decoder only) | LGPL-2.1+ | lib/libtavlo_aacdec.so |"
} >"$bundle/THIRD-PARTY-NOTICES.md"
tar -C "$work" --owner=0 --group=0 -czf "$out/$name.tar.gz" "$name"

# --- npm: the bundle for linux x64, and the client that finds it ---------
npmdir=$work/npm-linux-x64
cp -r "$bundle" "$npmdir"
cat >"$npmdir/package.json" <<EOF
{
  "name": "tavlo-audio-linux-x64",
  "version": "$version",
  "description": "The tavlo-audio helper for Linux on x86-64, found by the tavlo-audio package",
  "license": "MIT",
  "os": ["linux"],
  "cpu": ["x64"],
  "files": ["bin/", "lib/", "share/", "licenses/", "THIRD-PARTY-NOTICES.md", "LICENSE"]
}
EOF
(cd "$npmdir" && npm pack --silent --pack-destination "$out" >/dev/null)
(cd "$root/clients/node" && { [ -d node_modules/typescript ] || npm ci --no-audit --no-fund --silent; } &&
  npm pack --silent --pack-destination "$out" >/dev/null)

ls -l "$out"
