#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: everything under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests again
# under ThreadSanitizer, and the Node.js client's tests. The real-server
# tests (tests_tests) run twice: on a private PulseAudio through libpulse,
# and on a private PipeWire through the native PipeWire backend.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVLO_WERROR=ON -DTAVLO_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"

trap 'bash scripts/pulse-server.sh stop; bash scripts/pipewire-server.sh stop' EXIT
source scripts/pulse-server.sh start
export TAVLO_REQUIRE_PULSE=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
(cd build-asan && TAVLO_AUDIO_BACKEND=pulse ctest --output-on-failure -j"$jobs" -LE realtime) || status=1
(cd build-asan && TAVLO_AUDIO_BACKEND=pulse ctest --output-on-failure -L realtime) || status=1

# The Node.js client for hosts (clients/node), against the sanitizer build of
# the helper on the private PulseAudio; one test file at a time, since they
# share the sound server.
(
  export TAVLO_AUDIO_BIN="$PWD/build-asan/tavlo-audio" TAVLO_AUDIO_BACKEND=pulse
  cd clients/node
  npm ci --no-audit --no-fund && npm run build || exit 1
  rc=0
  for f in test/*.test.mjs; do node --test "$f" || rc=1; done
  exit $rc
) || status=1
bash scripts/pulse-server.sh stop

source scripts/pipewire-server.sh start
echo "test: the real-server tests again, on PipeWire through its native backend"
# The libpulse layer's own tests (Pulse.*) ran on PulseAudio above; on
# PipeWire the shipped program does not use it. The drifting microphone is
# a pipe source that only PulseAudio clocks by its writer.
TAVLO_AUDIO_BACKEND=pipewire build-asan/tests_tests --gtest_filter=-Pulse.*:RealDrift.* || status=1
bash scripts/pipewire-server.sh stop

# The packages a host app ships (a Release build made by scripts/package.sh):
# installed and run as users get them, with no FFmpeg library inside.
echo "test: the packages"
TAVLO_REQUIRE_NO_FFMPEG=1 bash scripts/package-test.sh || status=1

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVLO_WERROR=ON -DTAVLO_SANITIZE=thread >/dev/null
# Only the binaries whose code runs threads are built and run under TSan.
cmake --build build-tsan -j"$jobs" --target platform_tests platform_soundserver_tests platform_media_tests \
  platform_sphinx_tests platform_sim_tests base_tests cli_diag_tests recorder_tests capture_tests \
  speech_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd build-tsan && ctest --output-on-failure -L threads -LE realtime -j"$jobs") || status=1
(cd build-tsan && ctest --output-on-failure -L threads -L realtime) || status=1

# The parsers of outside input, fuzzed for about a minute each under ASan and
# UBSan (clang's libFuzzer), starting from their seeds, which keep every input
# that once failed. A crash, a leak or a hang fails the run; the input is left
# in build-fuzz/artifacts.
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVLO_WERROR=ON -DTAVLO_SANITIZE=address,undefined -DTAVLO_FUZZ=ON >/dev/null
fuzzers=(commands m4a part_metadata speech_clock)
cmake --build build-fuzz -j"$jobs" --target "${fuzzers[@]/#/fuzz_}"
mkdir -p build-fuzz/artifacts
seconds=${TAVLO_FUZZ_SECONDS:-60}
for f in "${fuzzers[@]}"; do
  corpus=$(mktemp -d)
  echo "fuzz_$f: $seconds s"
  build-fuzz/fuzz_"$f" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/artifacts/"$f"- "$corpus" fuzz/"$f"/seeds 2>build-fuzz/fuzz_"$f".log ||
    { status=1; tail -40 build-fuzz/fuzz_"$f".log; }
  rm -rf "$corpus"
done

exit $status
