#!/usr/bin/env bash
# Shows the agent's tray icon in a real panel and takes pictures of it, so that
# a person can look at the icon and its menu:
#
#   scripts/tray-screenshot.sh [OUT_DIR]     (default: build/tray-screenshot)
#
# It starts Xvfb, a private session bus, xfce4-panel with its status tray
# plugin (which shows StatusNotifierItems) and the agent (BIN, default
# build/zavivede, on a free port), then writes OUT_DIR/panel.png (the panel
# with the icon) and OUT_DIR/menu.png (the screen after a click on the icon,
# with the menu open). Everything it starts runs with a HOME and XDG folders
# of its own and is ended when it ends. It installs the Debian packages it
# needs; it is not part of `make test`.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BIN:-$root/build/zavivede}
out=${1:-$root/build/tray-screenshot}
width=640
height=480

packages=(xvfb xfce4-panel xdotool imagemagick x11-utils fonts-dejavu-core dbus-daemon)
missing=()
for p in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=; [[ $(id -u) -ne 0 ]] && sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[[ -x $bin ]] || { echo "no agent at $bin (make build first)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  # Only what this script started, newest first.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 20 s for a command to succeed.
wait_for() {
  for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "timed out: $*" >&2
  return 1
}

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$out"
chmod 700 "$XDG_RUNTIME_DIR"

# A display of our own.
display=99
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 "${width}x${height}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=:$display
wait_for xdpyinfo

# A session bus of our own (the standard session configuration, so that
# xfconfd is started on demand as on a desktop).
dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/bus.address" 4>"$work/bus.pid"
pids+=("$(cat "$work/bus.pid")")
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus.address")

# One panel along the top: an expanding separator, then the status tray.
channel=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml
mkdir -p "$channel"
cat >"$channel/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
XML

xfce4-panel >"$work/panel.log" 2>&1 &
pids+=($!)
has_watcher() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.kde.StatusNotifierWatcher | grep -q 'boolean true'
}
wait_for has_watcher

# A port nothing answers on.
port=
for candidate in $(shuf -i 20000-29999 -n 100); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[[ -n $port ]] || { echo "no free port found" >&2; exit 1; }
KX_VIRODI_API_PORT=$port "$bin" >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
pids+=($agent)
item_registered() {
  dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
    string:RegisteredStatusNotifierItems | grep -q "StatusNotifierItem-$agent-"
}
wait_for item_registered
wait_for grep -q 'Done!' "$work/agent.out"
# The panel reads the item's icon and draws it: give it a moment.
sleep 2

import -window root -crop "${width}x32+0+0" "$out/panel.png"

# A click on the icon, the last thing at the right end of the panel.
xdotool mousemove $((width - 16)) 16 click 1
sleep 2
import -window root "$out/menu.png"

# The first entry, "Sair", picked from the keyboard: the agent ends.
xdotool key Down Return
status=0
wait_for bash -c "! kill -0 $agent" || status=$?
wait "$agent" || status=$?
echo "after Sair: agent ended with status $status"
echo "agent output: $(cat "$work/agent.out")"
if [[ -s $work/agent.err ]]; then echo "agent log: $(cat "$work/agent.err")"; fi
for picture in "$out/panel.png" "$out/menu.png"; do
  echo "$picture: $(identify -format '%wx%h' "$picture"), $(stat -c %s "$picture") bytes"
done
