# Sourced by the test servers' scripts. keep_sinks_running PIDFILE starts a
# silent player on each null sink, so the sinks run like real hardware
# (idle, PulseAudio renders in 2 s blocks and PipeWire not at all), and
# waits until the mic and the speakers' monitor deliver audio. The players'
# pids are added to PIDFILE. Their latency sets how often the sinks render:
# 20 ms gives a 5 ms period; TAVLO_PULSE_LATENCY_MS=85 gives about 21 ms,
# PipeWire's usual quantum.
keep_sinks_running() {
  local sink source
  for sink in speakers:2 micfeed:1; do
    pacat --latency-msec="${TAVLO_PULSE_LATENCY_MS:-20}" --playback -d "${sink%:*}" \
      --client-name=keepalive --format=s16le --rate=48000 --channels="${sink#*:}" \
      /dev/zero >/dev/null 2>&1 &
    echo $! >> "$1"
  done
  for source in mic speakers.monitor; do
    timeout 5 parec -d "$source" --latency-msec=20 --raw 2>/dev/null | head -c 64 >/dev/null || true
  done
}
