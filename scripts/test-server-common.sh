# Sourced by the test servers' scripts (pulse-server.sh, pipewire-server.sh).

# fresh_server_root ROOT SOCKET: an empty ROOT with a private runtime
# directory (mode 0700), and the client environment for a server listening
# on SOCKET: no autospawn, state kept under ROOT.
fresh_server_root() {
  rm -rf "$1"
  mkdir -p "$1/runtime" "$1/state" "$1/home"
  chmod 700 "$1/runtime"
  printf 'autospawn = no\n' > "$1/client.conf"
  export XDG_RUNTIME_DIR="$1/runtime"
  export PULSE_STATE_PATH="$1/state"
  export PULSE_CLIENTCONFIG="$1/client.conf"
  export PULSE_SERVER="unix:$2"
}

# server_answers: waits up to 5 s for the server to answer; false if not.
server_answers() {
  local _
  for _ in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

# keep_sinks_running PIDFILE: a silent player on each null sink, so the
# sinks run like real hardware (idle, PulseAudio renders in 2 s blocks and
# PipeWire not at all); then waits until the mic and the speakers' monitor
# deliver audio. The players' pids are added to PIDFILE. Their latency sets
# how often the sinks render: 20 ms gives a 5 ms period;
# TAVLO_PULSE_LATENCY_MS=85 gives about 21 ms, PipeWire's usual quantum.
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
