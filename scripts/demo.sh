#!/usr/bin/env bash
# Sets up, builds and runs the main job: a real recording of about ten
# seconds. Where no sound server is reachable, a private one is started with
# a voice on the microphone and another on the speakers.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tavlo-audio

out=${TAVLO_DEMO_DIR:-$PWD/out/demo}
rm -rf "$out"
mkdir -p "$out"
(sleep 10; echo stop) | ./build/tavlo-audio record --dir "$out" > "$out/events.bin"
echo "recorded into $out"
ls -l "$out"
