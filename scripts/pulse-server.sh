#!/usr/bin/env bash
# Starts or stops a private headless PulseAudio server for tests and the demo.
#   source scripts/pulse-server.sh start   # exports PULSE_SERVER and friends
#   scripts/pulse-server.sh stop
# Devices: sink "speakers" (48 kHz stereo, the default) and source "mic"
# (mono, fed by playing into the sink "micfeed").
set -u

pulse_root=${TAVLO_PULSE_ROOT:-/tmp/tavlo-pulse}
source "$(dirname "${BASH_SOURCE[0]}")/test-server-common.sh"

pulse_start() {
  # One started before is stopped first: its pid file goes with the root.
  pulse_stop
  fresh_server_root "$pulse_root" "$pulse_root/runtime/native"
  cat > "$pulse_root/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$pulse_root/runtime/native
load-module module-null-sink sink_name=speakers rate=48000 channels=2 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=micfeed rate=48000 channels=1 sink_properties=device.description=MicFeed
load-module module-remap-source source_name=mic master=micfeed.monitor channels=1 source_properties=device.description=Microphone
set-default-sink speakers
set-default-source mic
PA
  HOME="$pulse_root/home" pulseaudio -n -F "$pulse_root/server.pa" --daemonize=no \
    --exit-idle-time=-1 --disallow-exit --realtime=no --high-priority=no \
    --use-pid-file=no --log-target=file:"$pulse_root/server.log" \
    </dev/null >>"$pulse_root/server.out" 2>&1 &
  echo $! > "$pulse_root/pid"
  if ! server_answers; then
    echo "pulse-server: the server did not come up" >&2
    cat "$pulse_root/server.out" "$pulse_root/server.log" >&2 2>/dev/null
    return 1
  fi
  : > "$pulse_root/keepalive"
  keep_sinks_running "$pulse_root/keepalive"
  return 0
}

pulse_stop() {
  [ -f "$pulse_root/pid" ] || return 0
  local pid
  if [ -f "$pulse_root/keepalive" ]; then
    while read -r pid; do
      kill "$pid" 2>/dev/null
    done < "$pulse_root/keepalive"
    rm -f "$pulse_root/keepalive"
  fi
  pid=$(cat "$pulse_root/pid")
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 60); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null
  rm -f "$pulse_root/pid"
}

case "${1:-}" in
  start) pulse_start ;;
  stop) pulse_stop ;;
  *) echo "usage: pulse-server.sh start|stop" >&2 ;;
esac
