#!/usr/bin/env bash
# Starts or stops a private headless PipeWire (pipewire, wireplumber and
# pipewire-pulse) with the same devices as scripts/pulse-server.sh; the
# real-server tests run on it a second time, through the native backend:
#   source scripts/pipewire-server.sh start   # exports XDG_RUNTIME_DIR, PULSE_SERVER...
#   TAVLO_AUDIO_BACKEND=pipewire build/tests_tests
#   scripts/pipewire-server.sh stop
# The devices are made through its PulseAudio server (pactl), which is also
# how the tests play their tones. WirePlumber needs a session bus: a private
# dbus-daemon serves it. TAVLO_PIPEWIRE_ROOT names the folder it runs in.
set -u

pw_root=${TAVLO_PIPEWIRE_ROOT:-/tmp/tavlo-pipewire}
source "$(dirname "${BASH_SOURCE[0]}")/test-server-common.sh"

pw_start() {
  # One started before is stopped first: its pid file goes with the root.
  pw_stop
  fresh_server_root "$pw_root" "$pw_root/runtime/pulse/native"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$pw_root/runtime/bus"
  : > "$pw_root/pids"
  dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile \
    >"$pw_root/dbus.log" 2>&1 &
  echo $! >> "$pw_root/pids"
  local p
  for p in pipewire wireplumber pipewire-pulse; do
    HOME="$pw_root/home" XDG_CONFIG_HOME="$pw_root/home/.config" "$p" >"$pw_root/$p.log" 2>&1 &
    echo $! >> "$pw_root/pids"
    sleep 0.2
  done
  if ! server_answers; then
    echo "pipewire-server: the server did not come up" >&2
    tail -5 "$pw_root"/*.log >&2
    return 1
  fi
  pw_devices
}

# The devices, made through pipewire-pulse (they live in it), and the
# players that keep them running.
pw_devices() {
  pactl load-module module-null-sink sink_name=speakers rate=48000 channels=2 \
    sink_properties=device.description=Speakers >/dev/null
  pactl load-module module-null-sink sink_name=micfeed rate=48000 channels=1 \
    sink_properties=device.description=MicFeed >/dev/null
  pactl load-module module-remap-source source_name=mic master=micfeed.monitor channels=1 \
    source_properties=device.description=Microphone >/dev/null
  for _ in $(seq 1 100); do
    pactl list short sources 2>/dev/null | grep -q '\bmic\b' && break
    sleep 0.05
  done
  pactl set-default-sink speakers
  pactl set-default-source mic
  keep_sinks_running "$pw_root/pids"
  return 0
}

# Starts pipewire-pulse again after it alone was stopped (as a user does to
# mend PulseAudio clients), with the devices that went with it.
pw_restart_pulse() {
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$pw_root/runtime/bus"
  HOME="$pw_root/home" XDG_CONFIG_HOME="$pw_root/home/.config" pipewire-pulse \
    >>"$pw_root/pipewire-pulse.log" 2>&1 &
  echo $! >> "$pw_root/pids"
  if ! server_answers; then
    echo "pipewire-server: pipewire-pulse did not come back" >&2
    return 1
  fi
  pw_devices
}

pw_stop() {
  [ -f "$pw_root/pids" ] || return 0
  local pid
  # Last started, first stopped.
  for pid in $(tac "$pw_root/pids"); do
    kill "$pid" 2>/dev/null
  done
  for pid in $(cat "$pw_root/pids"); do
    for _ in $(seq 1 60); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null
  done
  rm -f "$pw_root/pids"
}

case "${1:-}" in
  start) pw_start ;;
  stop) pw_stop ;;
  restart-pulse) pw_restart_pulse ;;
  *) echo "usage: pipewire-server.sh start|stop|restart-pulse" >&2 ;;
esac
