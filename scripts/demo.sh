#!/usr/bin/env bash
# Sets up, builds and runs the main job: a real recording of about ten
# seconds. Where no sound server is reachable, a private PipeWire is started
# (a private PulseAudio if PipeWire does not come up) with a voice on the
# microphone and another on the speakers. Where PipeWire runs, the helper
# records through PipeWire's own API; on PulseAudio through libpulse.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tavlo-audio

out=${TAVLO_DEMO_DIR:-$PWD/out/demo}
rm -rf "$out"
mkdir -p "$out"

private=no
if ! pactl info >/dev/null 2>&1; then
  echo "demo: no sound server here: starting a private PipeWire"
  export TAVLO_PIPEWIRE_ROOT=${TAVLO_PIPEWIRE_ROOT:-/tmp/tavlo-pipewire-demo}
  trap 'bash scripts/pipewire-server.sh stop' EXIT
  # shellcheck source=scripts/pipewire-server.sh
  if ! source scripts/pipewire-server.sh start; then
    bash scripts/pipewire-server.sh stop
    echo "demo: PipeWire did not come up: starting a private PulseAudio"
    export TAVLO_PULSE_ROOT=${TAVLO_PULSE_ROOT:-/tmp/tavlo-pulse-demo}
    trap 'bash scripts/pulse-server.sh stop' EXIT
    # shellcheck source=scripts/pulse-server.sh
    source scripts/pulse-server.sh start
  fi
  private=yes
fi
pactl info | grep -E '^(Server Name|Default Sink|Default Source):' || true
if [ -n "${TAVLO_AUDIO_BACKEND:-}" ]; then
  echo "demo: the helper records through the backend TAVLO_AUDIO_BACKEND names: $TAVLO_AUDIO_BACKEND"
elif pactl info 2>/dev/null | grep -q 'on PipeWire'; then
  echo "demo: the helper records through PipeWire's own API"
else
  echo "demo: the helper records through libpulse"
fi

voices="$out/voices"
mkdir -p "$voices"
players=()
if [ $private = yes ]; then
  flite -voice slt -o "$voices/me.wav" -t "Hello, this is the microphone speaking. \
I am the near side of the call, recorded as the track called me."
  espeak-ng -v en-us -s 150 -w "$voices/them.wav" "And this is the far side of the call, \
playing on the speakers. The helper records it as the track called them."
  # The players are started by a subshell of their own, so they are not
  # children of this script like the helper: a sibling of the helper would
  # be left out of "them" on purpose.
  (sleep 1; paplay -d micfeed "$voices/me.wav"; true) &
  players+=($!)
  (sleep 4; paplay -d speakers "$voices/them.wav"; true) &
  players+=($!)
else
  echo "demo: recording your default microphone and output: say something"
fi

echo "demo: recording for ten seconds into $out"
(sleep 10; echo stop) | ./build/tavlo-audio record --dir "$out" >"$out/events.bin" 2>"$out/log.txt"
for p in "${players[@]}"; do wait "$p" || true; done
echo "demo: recorded"
ls -l "$out"
if [ -s "$out/log.txt" ]; then
  echo "--- log"
  cat "$out/log.txt"
fi

echo "--- inspect"
./build/tavlo-audio inspect --dir "$out" || echo "(inspect could not read the recording)"

for track in me them; do
  ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels:format=duration \
    -of compact=p=0 "$out/$track.m4a" | tr '\n' ' ' | sed "s/^/  $track.m4a: /"
  echo
done

echo "--- events"
# Each event is one JSON line; a pcm event is followed by n float samples.
perl -e '
  use strict;
  open(my $f, "<:raw", $ARGV[0]) or die "no events: $!";
  my (%count, %sum, %max, %n, %pcm);
  while (defined(my $line = <$f>)) {
    my ($t) = $line =~ /"t":"([^"]+)"/ or next;
    $count{$t}++;
    if ($t eq "pcm") {
      my ($n) = $line =~ /"n":(\d+)/;
      my ($track) = $line =~ /"track":"([^"]+)"/;
      my ($ms) = $line =~ /"ms":(-?\d+)/;
      read($f, my $payload, 4 * $n);
      $pcm{$track}{first} //= $ms;
      $pcm{$track}{last} = $ms + $n / 16;
      $pcm{$track}{samples} += $n;
    } elsif ($t eq "level") {
      for my $k ("me", "them") {
        my ($v) = $line =~ /"$k":([0-9.eE+-]+)/;
        next unless defined $v;
        $sum{$k} += $v; $n{$k}++;
        $max{$k} = $v if !defined $max{$k} || $v > $max{$k};
      }
    } else {
      print "  ", $line;
    }
  }
  my %shown = map { $_ => 1 } qw(pcm level mic warn);
  printf "  %-6s %d\n", $_, $count{$_} // 0 for (qw(pcm level mic warn),
                                                 grep { !$shown{$_} } sort keys %count);
  for my $k ("me", "them") {
    printf "  level %-4s mean %.3f, max %.3f\n", $k, $sum{$k} / $n{$k}, $max{$k} if $n{$k};
    printf "  pcm   %-4s %.1f s of 16 kHz audio, from %d to %d ms\n", $k,
      $pcm{$k}{samples} / 16000, $pcm{$k}{first}, $pcm{$k}{last} if $pcm{$k};
  }
' "$out/events.bin"
