#!/usr/bin/env bash
# A private desktop for tests and the demo: Xvfb on a free display, openbox
# (it keeps _NET_ACTIVE_WINDOW), its own D-Bus session with the AT-SPI bus,
# and PulseAudio with a null sink whose monitor is the default source, so a
# WAV played into "kelo_sink" is what the microphone hears.
#
#   headless-desktop.sh start DIR [--watch PID]   start; write DIR/env; with
#                                                  --watch, stop when PID exits
#                                                  ("parent": the caller)
#   headless-desktop.sh stop DIR                  stop what start started
#   headless-desktop.sh run [--dir DIR] -- CMD..  start, run CMD in it, stop
#
#   headless-desktop.sh start-wayland DIR [--watch PID]
#   headless-desktop.sh run --wayland [--dir DIR] -- CMD..
#       the same with headless sway instead of Xvfb and openbox (no X server):
#       DIR/env then names WAYLAND_DISPLAY and SWAYSOCK.
#
#   headless-desktop.sh start-gnome DIR [--watch PID]
#   headless-desktop.sh run --gnome [--dir DIR] -- CMD..
#       headless mutter (GNOME's compositor, Wayland only), its own D-Bus
#       session with the AT-SPI bus; DIR/env names XDG_CURRENT_DESKTOP=GNOME.
#
# HOME and the XDG folders of everything started point into DIR. sway refuses
# to run as root, so it runs as nobody and owns the runtime folder (0700, under
# /tmp, named in DIR/runtime); clients running as root still reach its socket.
set -euo pipefail

die() { echo "headless-desktop: $*" >&2; exit 1; }

wait_for() {  # wait_for SECONDS CMD...: retry CMD every 50 ms until it succeeds
  local tries=$(( $1 * 20 )); shift
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

wait_for_alive() {  # wait_for_alive SECONDS PID CMD...: wait_for, failing once PID is gone
  local tries=$(( $1 * 20 )) pid=$2; shift 2
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

stop_desktop() {
  local dir=$1
  [ -f "$dir/pids" ] || return 0
  # Newest first: clients before the servers they talk to.
  local pids
  pids=$(tac "$dir/pids")
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do
    for ((i = 0; i < 40; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$p" 2>/dev/null || true
  done
  remove_runtime "$dir"
  rm -f "$dir/pids" "$dir/env"
}

# The Wayland desktop's runtime folder lives under /tmp (see start_wayland);
# DIR/runtime names it.
remove_runtime() {
  local dir=$1 run
  [ -f "$dir/runtime" ] || return 0
  run=$(cat "$dir/runtime")
  case "$run" in /tmp/kelo-wl-run.*) rm -rf "$run" ;; esac
  rm -f "$dir/runtime"
}

# PulseAudio with the null sink whose monitor is the microphone; exports
# PULSE_SERVER.
start_pulse() {
  local dir=$1 log=$2
  # Its own runtime folder: PulseAudio refuses one that another user owns
  # (the Wayland desktop's belongs to sway's user).
  mkdir -p "$dir/pulse/run"
  chmod 700 "$dir/pulse/run"
  cat > "$dir/pulse/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse/native
load-module module-null-sink sink_name=kelo_sink sink_properties=device.description=kelo_sink
load-module module-remap-source source_name=kelo_mic master=kelo_sink.monitor source_properties=device.description=kelo_mic
set-default-sink kelo_sink
set-default-source kelo_mic
PA
  export PULSE_SERVER="unix:$dir/pulse/native"
  XDG_RUNTIME_DIR="$dir/pulse/run" pulseaudio -n -F "$dir/pulse/default.pa" --daemonize=no --exit-idle-time=-1 \
    --disallow-exit --use-pid-file=no --log-target=stderr >>"$log" 2>&1 &
  echo $! >> "$dir/pids"
  wait_for 30 pactl info || die "PulseAudio did not start (see $log)"
  # Without a stream playing, the monitor source runs slower than real time.
  pacat --playback --device=kelo_sink --raw --format=s16le --rate=16000 --channels=1 \
    --latency-msec=20 < /dev/zero >>"$log" 2>&1 &
  echo $! >> "$dir/pids"
  # PortAudio reaches PulseAudio through ALSA's pulse plugin.
  printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' > "$HOME/.asoundrc"
}

start_desktop() {
  local dir=$1 watch=${2:-}
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stop_desktop "$dir"
  mkdir -p "$dir/home" "$dir/config" "$dir/data" "$dir/cache" "$dir/run" "$dir/pulse"
  chmod 700 "$dir/run"
  : > "$dir/pids"
  local log="$dir/desktop.log"
  : > "$log"

  export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data"
  export XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/run"
  # An X11 session, even when started from a Wayland one: kelo must not reach
  # the compositor of the desktop the tests run on.
  export XDG_SESSION_TYPE=x11
  unset WAYLAND_DISPLAY SWAYSOCK

  # Xvfb picks a free display itself and tells us which.
  local dfile="$dir/display"
  rm -f "$dfile"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$dfile" >>"$log" 2>&1 &
  echo $! >> "$dir/pids"
  wait_for 30 test -s "$dfile" || die "Xvfb did not start (see $log)"
  export DISPLAY=":$(tr -dc 0-9 < "$dfile")"
  wait_for 30 xprop -root -display "$DISPLAY" || die "display $DISPLAY does not answer"

  # Our own session bus: the accessibility bus address and every GLib client live here.
  local bus
  bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>>"$log") \
    || die "dbus-daemon did not start"
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
  echo "$bus" | sed -n 2p >> "$dir/pids"

  openbox --sm-disable >>"$log" 2>&1 &
  echo $! >> "$dir/pids"
  wait_for 30 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" \
    || die "openbox did not start"

  /usr/libexec/at-spi-bus-launcher --launch-immediately >>"$log" 2>&1 &
  echo $! >> "$dir/pids"
  wait_for 30 sh -c "xprop -root AT_SPI_BUS | grep -q unix" || die "AT-SPI bus did not start"

  start_pulse "$dir" "$log"

  finish_start "$dir" "$watch" "DISPLAY DBUS_SESSION_BUS_ADDRESS PULSE_SERVER HOME XDG_CONFIG_HOME \
    XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR XDG_SESSION_TYPE" \
    "NO_AT_BRIDGE=0" "GTK_A11Y=atspi"
}

start_wayland() {
  local dir=$1 watch=${2:-}
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stop_desktop "$dir"
  mkdir -p "$dir/home" "$dir/config" "$dir/data" "$dir/cache"
  local uid=65534 gid=65534
  [ "$(id -u)" -eq 0 ] || { uid=$(id -u); gid=$(id -g); }
  # sway's runtime folder lies under /tmp, not DIR: as nobody it could not
  # reach DIR when a parent of DIR is closed to others (a home of 0700).
  local run
  run=$(mktemp -d /tmp/kelo-wl-run.XXXXXX) || die "cannot make a runtime folder under /tmp"
  echo "$run" > "$dir/runtime"
  chown "$uid:$gid" "$run"
  chmod 700 "$run"
  : > "$dir/pids"
  local log="$dir/desktop.log"
  : > "$log"

  export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data"
  export XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$run"
  unset DISPLAY WAYLAND_DISPLAY SWAYSOCK

  # No bar, no wallpaper, no key bindings: only windows and focus.
  local conf="$run/sway.conf"
  printf 'output HEADLESS-1 resolution 1280x800\nfocus_on_window_activation focus\nxwayland disable\n' > "$conf"
  chown "$uid:$gid" "$conf"

  local bus
  # Not in sway's runtime folder, which is another user's.
  bus=$(env -u XDG_RUNTIME_DIR \
    dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>>"$log") \
    || die "dbus-daemon did not start"
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
  echo "$bus" | sed -n 2p >> "$dir/pids"

  local priv=()
  [ "$(id -u)" -eq 0 ] && priv=(setpriv --reuid=$uid --regid=$gid --clear-groups)
  env -i PATH="$PATH" HOME="$run" XDG_RUNTIME_DIR="$run" WLR_BACKENDS=headless \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 \
    "${priv[@]}" sway -c "$conf" >>"$log" 2>&1 &
  local sway=$!
  echo $sway >> "$dir/pids"
  # A sway that exits is reported at once, with its own words.
  wait_for_alive 30 "$sway" sh -c "ls '$run' | grep -q '^wayland-[0-9]*\$'" \
    || die "sway did not start: $(tail -n 3 "$log" | tr '\n' ' ')(see $log)"
  export WAYLAND_DISPLAY=$(ls "$run" | grep '^wayland-[0-9]*$' | head -1)
  wait_for_alive 30 "$sway" sh -c "ls '$run' | grep -q '^sway-ipc'" || die "sway has no IPC socket"
  export SWAYSOCK="$run/$(ls "$run" | grep '^sway-ipc' | head -1)"
  wait_for 30 swaymsg -t get_version || die "sway does not answer on $SWAYSOCK"

  start_atspi_on_bus "$dir" "$log"
  start_pulse "$dir" "$log"

  finish_start "$dir" "$watch" "WAYLAND_DISPLAY SWAYSOCK DBUS_SESSION_BUS_ADDRESS PULSE_SERVER HOME \
    XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR" \
    "XDG_SESSION_TYPE='wayland'" "GDK_BACKEND='wayland'" "NO_AT_BRIDGE=0" "GTK_A11Y=atspi"
}

start_gnome() {
  local dir=$1 watch=${2:-}
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stop_desktop "$dir"
  mkdir -p "$dir/home" "$dir/config" "$dir/data" "$dir/cache"
  local run
  run=$(mktemp -d /tmp/kelo-wl-run.XXXXXX) || die "cannot make a runtime folder under /tmp"
  echo "$run" > "$dir/runtime"
  chmod 700 "$run"
  : > "$dir/pids"
  local log="$dir/desktop.log"
  : > "$log"

  export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data"
  export XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$run"
  unset DISPLAY WAYLAND_DISPLAY SWAYSOCK

  local bus
  bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>>"$log") \
    || die "dbus-daemon did not start"
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
  echo "$bus" | sed -n 2p >> "$dir/pids"

  # Its settings in memory: nothing of the user's GNOME reaches the tests.
  GSETTINGS_BACKEND=memory mutter --headless --wayland --no-x11 --virtual-monitor 1280x800 \
    >>"$log" 2>&1 &
  local mutter=$!
  echo $mutter >> "$dir/pids"
  wait_for_alive 30 "$mutter" dbus-send --session --print-reply --dest=org.gnome.Mutter.RemoteDesktop \
    /org/gnome/Mutter/RemoteDesktop org.freedesktop.DBus.Peer.Ping \
    || die "mutter did not start: $(tail -n 3 "$log" | tr '\n' ' ')(see $log)"
  wait_for_alive 30 "$mutter" sh -c "ls '$run' | grep -q '^wayland-[0-9]*\$'" \
    || die "mutter has no Wayland socket"
  export WAYLAND_DISPLAY=$(ls "$run" | grep '^wayland-[0-9]*$' | head -1)

  start_atspi_on_bus "$dir" "$log"

  finish_start "$dir" "$watch" "WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS HOME XDG_CONFIG_HOME \
    XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR" \
    "XDG_SESSION_TYPE='wayland'" "XDG_CURRENT_DESKTOP='GNOME'" "GDK_BACKEND='wayland'" \
    "NO_AT_BRIDGE=0" "GTK_A11Y=atspi"
}

start_atspi_on_bus() {  # start_atspi_on_bus DIR LOG: the accessibility bus, found on the session bus
  local dir=$1 log=$2
  /usr/libexec/at-spi-bus-launcher --launch-immediately >>"$log" 2>&1 &
  echo $! >> "$dir/pids"
  wait_for 30 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress || die "AT-SPI bus did not start"
}

# finish_start DIR WATCH "VAR ..." LINE...: writes the desktop's environment at
# once (the variables as they stand here, then the fixed exports), has the
# desktop stopped when WATCH exits, and prints the environment.
finish_start() {
  local dir=$1 watch=$2 vars=$3
  shift 3
  {
    for v in $vars; do
      printf "export %s='%s'\n" "$v" "${!v}"
    done
    printf 'export %s\n' "$@"
  } > "$dir/env.tmp"
  mv "$dir/env.tmp" "$dir/env"
  watch_parent "$dir" "$watch"
  cat "$dir/env"
}

watch_parent() {  # watch_parent DIR PID: stop the desktop in DIR when PID exits
  local dir=$1 watch=$2
  [ -n "$watch" ] || return 0
  # Stop only this desktop: a later start in the same folder is not ours.
  local mine
  mine=$(cat "$dir/pids")
  ( while kill -0 "$watch" 2>/dev/null; do sleep 1; done
    [ "$(cat "$dir/pids" 2>/dev/null)" = "$mine" ] && stop_desktop "$dir" ) \
    >/dev/null 2>&1 </dev/null &
  disown
}

cmd=${1:-}
shift || true
case "$cmd" in
  start | start-wayland | start-gnome)
    [ $# -ge 1 ] || die "usage: $cmd DIR [--watch PID]"
    dir=$1; shift
    watch=""
    if [ "${1:-}" = "--watch" ]; then watch=${2:?--watch needs a pid}; fi
    [ "$watch" = "parent" ] && watch=$PPID
    case "$cmd" in
      start) start_desktop "$dir" "$watch" ;;
      start-wayland) start_wayland "$dir" "$watch" ;;
      start-gnome) start_gnome "$dir" "$watch" ;;
    esac
    ;;
  stop)
    [ $# -ge 1 ] || die "usage: stop DIR"
    stop_desktop "$1"
    ;;
  run)
    start=start_desktop
    if [ "${1:-}" = "--wayland" ]; then start=start_wayland; shift; fi
    if [ "${1:-}" = "--gnome" ]; then start=start_gnome; shift; fi
    dir=""
    if [ "${1:-}" = "--dir" ]; then dir=$2; shift 2; fi
    [ "${1:-}" = "--" ] && shift
    [ $# -ge 1 ] || die "usage: run [--dir DIR] -- CMD..."
    owned=""
    if [ -z "$dir" ]; then dir=$(mktemp -d /tmp/kelo-desktop.XXXXXX); owned=1; fi
    trap 'stop_desktop "$dir"; [ -n "$owned" ] && rm -rf "$dir"' EXIT
    trap 'exit 130' INT TERM
    $start "$dir" >/dev/null
    # shellcheck disable=SC1091
    . "$dir/env"
    set +e
    "$@"
    rc=$?
    set -e
    exit $rc
    ;;
  *)
    die "usage: start[-wayland|-gnome] DIR [--watch PID] | stop DIR | run [--wayland|--gnome] [--dir DIR] -- CMD..."
    ;;
esac
