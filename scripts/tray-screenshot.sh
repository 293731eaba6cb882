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
out=$(realpath -m "${1:-build/tray-screenshot}")
source "$(dirname "$0")/../bench/lib.sh"

bin=${BIN:-$BUILD_DIR/zavivede}
width=640
height=480

bench_need Xvfb:xvfb xfce4-panel:xfce4-panel xdotool:xdotool import:imagemagick xdpyinfo:x11-utils \
  dbus-daemon:dbus-daemon fc-list:fonts-dejavu-core
[[ -x $bin ]] || { echo "no agent at $bin (make build first)" >&2; exit 1; }

bench_work
# The panel and the bus start slowly on a busy machine.
WAIT_SECONDS=20

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$out"
chmod 700 "$XDG_RUNTIME_DIR"

# A display of our own.
display=99
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 "${width}x${height}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
bench_pids+=($!)
export DISPLAY=:$display
wait_for xdpyinfo >/dev/null 2>&1

# A session bus of our own (the standard session configuration, so that
# xfconfd is started on demand as on a desktop).
dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/bus.address" 4>"$work/bus.pid"
bench_pids+=("$(cat "$work/bus.pid")")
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
bench_pids+=($!)
has_watcher() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.kde.StatusNotifierWatcher | grep -q 'boolean true'
}
wait_for has_watcher

port=$(free_port)
KX_VIRODI_API_PORT=$port "$bin" >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
bench_pids+=($agent)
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
