#!/usr/bin/env bash
# Tests what scripts/package.sh makes, the way a host app and its users meet
# it: the bundle resolves its own libraries; the .deb installs with apt and
# records; the unpacked tarball inspects, decodes, lists its speech model
# and records with a minimal environment; the program records where only
# one of libpulse and libpipewire is installed (the other hidden in a
# mount namespace), on PulseAudio and on PipeWire; the two npm packages
# install offline into an empty project and record without `bin` or
# TAVLO_AUDIO_BIN.
#   bash scripts/package-test.sh          # runs scripts/package.sh first
#   bash scripts/package-test.sh DIST     # tests the packages in DIST
# TAVLO_REQUIRE_NO_FFMPEG=1 also fails when the program or the bundle names
# libavcodec, libavformat, libavutil or libswresample (otherwise listed).
# Runs as root (apt, mount namespaces); starts and stops its own private
# servers (TAVLO_PULSE_ROOT, TAVLO_PIPEWIRE_ROOT).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ $# -ge 1 ]; then
  dist=$(realpath "$1")
else
  dist=$root/dist
  TAVLO_WERROR=${TAVLO_WERROR:-ON} bash scripts/package.sh "$dist" || exit 1
fi
version=$(sed -nE 's/^project\(tavlo-audio VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
tmp=$(mktemp -d)
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

cleanup() {
  bash scripts/pulse-server.sh stop
  bash scripts/pipewire-server.sh stop
  dpkg-query -W tavlo-audio >/dev/null 2>&1 && apt-get remove -y -q tavlo-audio >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- the bundle ------------------------------------------------------------
tar -C "$tmp" -xzf "$dist/tavlo-audio-$version-linux-x86_64.tar.gz" || exit 1
bundle=$(realpath "$tmp")/tavlo-audio-$version-linux-x86_64
bin=$bundle/bin/tavlo-audio

source "$root/scripts/system-libraries.sh"

# Every library of the program and of what lib/ holds resolves inside the
# bundle, but for the system's own; the backend modules name only those and
# their server's client library.
ldd_ok=1
for f in "$bin" "$bundle"/lib/*.so*; do
  while read -r name arrow path _; do
    [ "$arrow" = "=>" ] || continue
    system_library "$name" && continue
    case "$(realpath -m "$path")" in
      "$bundle"/lib/*) ;;
      *) fail "ldd $(basename "$f"): $name => $path"; ldd_ok=0 ;;
    esac
  done < <(env -i ldd "$f")
done
for m in "$bundle"/lib/tavlo-audio/*.so; do
  for name in $(readelf -d "$m" | sed -nE 's/.*NEEDED.*\[(.*)\]/\1/p'); do
    system_library "$name" && continue
    case "$name" in libpulse.so.0 | libpipewire-0.3.so.0) continue ;; esac
    fail "$(basename "$m") needs $name"
    ldd_ok=0
  done
done
[ $ldd_ok = 1 ] && pass "the bundle's libraries resolve inside it ($(ls "$bundle/lib" | grep -c '\.so'))"
for f in "$bundle"/lib/*.so*; do
  [ "$(patchelf --print-rpath "$f")" = '$ORIGIN' ] || fail "$(basename "$f") has no \$ORIGIN run path"
done

# The oldest system it runs on: the newest symbol versions it asks of the
# C library and of the C++ runtime.
needs=$(for f in "$bin" "$bundle"/lib/*.so* "$bundle"/lib/tavlo-audio/*.so; do objdump -T "$f"; done |
  grep -oE '\b(GLIBC|GLIBCXX)_[0-9.]+' | sort -uV | awk -F_ '{v[$1]=$0} END {print v["GLIBC"], v["GLIBCXX"]}')
echo "the bundle needs $needs or newer"

# Licence texts: one per Debian package named in the notices.
for pkg in $(sed -nE 's/^\| ([a-z0-9][^ |]*) \|.*/\1/p' "$bundle/THIRD-PARTY-NOTICES.md"); do
  [ -s "$bundle/licenses/$pkg.copyright" ] || fail "no licence text for $pkg"
done
[ -s "$bundle/LICENSE" ] || fail "no LICENSE in the bundle"

ffmpeg=$(readelf -d "$bin" | grep -oE '\[(libavcodec|libavformat|libavutil|libswresample)[^]]*\]'
  ls "$bundle/lib" | grep -E '^(libavcodec|libavformat|libavutil|libswresample)')
if [ -n "$ffmpeg" ]; then
  echo "the shipped program still carries FFmpeg:" $ffmpeg
  [ "${TAVLO_REQUIRE_NO_FFMPEG:-0}" = 1 ] && fail "FFmpeg libraries in the shipped program"
else
  pass "no FFmpeg library named by the program or in the bundle"
fi

# Hides files and folders of the system for one command: each is covered
# by an empty one in a mount namespace of its own.
empty_dir=$tmp/empty
mkdir -p "$empty_dir"
hidden() {
  local mounts=()
  while [ "$1" != -- ]; do
    local target
    target=$(realpath "$1")
    if [ -d "$target" ]; then mounts+=("mount --bind $empty_dir $target"); else mounts+=("mount --bind /dev/null $target"); fi
    shift
  done
  shift
  local IFS=';'
  unshare -m sh -c "${mounts[*]}; exec \"\$@\"" sh "$@"
}
unshare -m true || fail "no mount namespaces here: the one-library runs below cannot hide anything"

# The minimal environment: only what names the private server (set once
# one runs).
senv=()
# One-shot commands with nothing of the environment, the system's speech
# models hidden: the bundle's own are found.
sox -n -r 48000 -c 2 "$tmp/tone.wav" synth 1 sine 440 vol 0.5
bytes=$(env -i "$bin" decode "$tmp/tone.wav" | wc -c)
[ "$bytes" -ge 63000 ] && [ "$bytes" -le 65000 ] && pass "bundle decode: 1 s of WAV gave $bytes bytes" ||
  fail "bundle decode: 1 s of WAV gave $bytes bytes, not about 64000"
locales=$(hidden /usr/share/pocketsphinx -- env -i "$bin" speech-locales)
[ "$locales" = '{"available":true,"installed":["en-US"],"supported":["en-US"]}' ] &&
  pass "bundle speech-locales with the system's models hidden: $locales" ||
  fail "bundle speech-locales: $locales"

# Records about 3 s (standard input closes then) with a tone on the
# microphone: `record_check NAME INSPECTOR COMMAND...`, where COMMAND runs the
# helper with the arguments given after it. Passes when the helper ends with
# 0, names the server's microphone, hears the tone in its level events and
# leaves two tracks that INSPECTOR's inspect reports.
play_tone() {
  sox -n -t raw -r 48000 -e floating-point -b 32 -c 1 - synth 2.5 sine 440 vol 0.5 |
    pacat -d micfeed --raw --rate=48000 --channels=1 --format=float32le
}
record_check() {
  local name=$1 inspector=$2 dir=$tmp/rec-$RANDOM
  shift 2
  mkdir -p "$dir"
  play_tone &
  local player=$!
  sleep 3 | "$@" record --dir "$dir" >"$dir.out" 2>"$dir.err"
  local status=$?
  wait $player
  local events loud report
  events=$(grep -a -o '{"[^{}]*"t":"\(mic\|level\)"[^{}]*}' "$dir.out")
  loud=$(echo "$events" | grep -c '"me":0\.[1-9]')
  report=$(env -i "$inspector" inspect --dir "$dir" 2>&1)
  if [ $status = 0 ] && echo "$events" | grep -q '"name":"Microphone","t":"mic"' && [ "$loud" -ge 3 ] &&
    echo "$report" | grep -q '"me":{.*"them":{'; then
    pass "$name: recorded ($loud loud levels; $(echo "$report" | grep -oE '"durationMs":[0-9]+' | head -1))"
  else
    fail "$name: status $status, $loud loud levels; events: $(echo "$events" | head -3); inspect: $report; log: $(head -5 "$dir.err")"
  fi
}

# Where the system's client libraries are.
libpulse=$(ldconfig -p | awk '/libpulse.so.0 /{print $NF; exit}')
libpipewire=$(ldconfig -p | awk '/libpipewire-0.3.so.0 /{print $NF; exit}')

# --- PulseAudio --------------------------------------------------------------
source scripts/pulse-server.sh start || exit 1
senv=(XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" PULSE_SERVER="$PULSE_SERVER")
record_check "tarball on PulseAudio" "$bin" env -i "${senv[@]}" "$bin"
record_check "tarball on PulseAudio without libpipewire" "$bin" hidden "$libpipewire" -- env -i "${senv[@]}" "$bin"
# Forced onto a backend whose library is missing: said once, no devices.
dir=$tmp/forced
mkdir -p "$dir"
hidden "$libpulse" -- env -i "${senv[@]}" TAVLO_AUDIO_BACKEND=pulse "$bin" record --dir "$dir" \
  </dev/null >"$dir.out" 2>"$dir.err"
if grep -q '^audio backend pulse not loaded: .*libpulse' "$dir.err" &&
  grep -aq '{"name":null,"t":"mic","uid":null}' "$dir.out"; then
  pass "forced onto a missing libpulse: $(head -1 "$dir.err")"
else
  fail "forced onto a missing libpulse: $(head -3 "$dir.err")"
fi

# The .deb, installed by apt like any package.
if apt-get install -y -q -o DPkg::Lock::Timeout=300 "$dist/tavlo-audio_${version}_amd64.deb" >"$tmp/apt.log" 2>&1; then
  record_check "the .deb's /usr/bin/tavlo-audio" /usr/bin/tavlo-audio env -i "${senv[@]}" /usr/bin/tavlo-audio
  apt-get remove -y -q -o DPkg::Lock::Timeout=300 tavlo-audio >/dev/null 2>&1
else
  fail "apt-get install of the .deb: $(tail -5 "$tmp/apt.log")"
fi

# The npm packages, installed offline into an empty project.
project=$tmp/host
mkdir -p "$project"
echo '{ "name": "host", "private": true }' >"$project/package.json"
if (cd "$project" && npm install --offline --no-audit --no-fund --silent \
  "$dist/tavlo-audio-$version.tgz" "$dist/tavlo-audio-linux-x64-$version.tgz") >"$tmp/npm.log" 2>&1; then
  mkdir -p "$tmp/rec-npm"
  cat >"$project/record.js" <<'EOF'
const { record, helperPath } = require("tavlo-audio");
const rec = record({ dir: process.argv[2] });
let levels = 0, loud = 0;
rec.on("level", ({ me }) => { levels++; if (me > 0.1) loud++; });
setTimeout(async () => {
  const { status } = await rec.stop();
  console.log(JSON.stringify({ status, levels, loud, bin: helperPath() }));
}, 3000);
EOF
  play_tone &
  player=$!
  got=$(cd "$project" && env -i PATH="$PATH" "${senv[@]}" node record.js "$tmp/rec-npm" 2>&1)
  wait $player
  if echo "$got" | grep -q '"status":0' && echo "$got" | grep -q 'node_modules/tavlo-audio-linux-x64/bin/tavlo-audio"' &&
    ! echo "$got" | grep -q '"loud":[0-2],'; then
    pass "npm packages record without bin or TAVLO_AUDIO_BIN: $got"
  else
    fail "npm packages: $got"
  fi
else
  fail "npm install: $(tail -5 "$tmp/npm.log")"
fi
bash scripts/pulse-server.sh stop

# --- PipeWire ----------------------------------------------------------------
source scripts/pipewire-server.sh start || exit 1
senv=(XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" PULSE_SERVER="$PULSE_SERVER")
record_check "tarball on PipeWire" "$bin" env -i "${senv[@]}" "$bin"
# Only one client library: the other backend is used, and recording works.
record_check "tarball on PipeWire without libpulse" "$bin" hidden "$libpulse" -- env -i "${senv[@]}" "$bin"
record_check "tarball on PipeWire without libpipewire" "$bin" hidden "$libpipewire" -- env -i "${senv[@]}" "$bin"
bash scripts/pipewire-server.sh stop

if [ $failures -gt 0 ]; then
  echo "package-test: $failures failed" >&2
  exit 1
fi
echo "package-test: all passed"
