#!/usr/bin/env bash
# Shows the agent's tray icon in a real panel and takes pictures of it, so that
# a person can look at the icon and its menu:
#
#   scripts/tray-screenshot.sh [OUT_DIR]     (default: build/tray-screenshot)
#
# It starts Xvfb, a private session bus, xfce4-panel with its status tray
# plugin (which shows StatusNotifierItems) and the agent (BIN, default
# build/zavivede, on a free port), then writes, for the icon at 16 and at 24
# pixels on a light and on a dark panel, OUT_DIR/panel-<light|dark>-<size>.png
# (the panel's right end, where the icon is) and OUT_DIR/icon-<light|dark>-
# <size>.png (the icon's corner of it, enlarged eight times with square pixels
# so that each pixel shows), then OUT_DIR/menu.png (the screen after a click on
# the icon, with the menu open). Then it starts the agent again with its port
# held by another program (python3's http.server), so that it cannot serve,
# in the language AGENT_LANG (default pt_BR.UTF-8), and writes
# OUT_DIR/notification.png (the screen with the notification that
# xfce4-notifyd shows) and OUT_DIR/attention-<light|dark>-<size>.png and
# OUT_DIR/icon-attention-<light|dark>-<size>.png, the icon as the panel draws
# it while the agent asks for attention. The panel draws the pixels the agent
# sends unless THEME_ICON=1, which installs the icon theme's files of the build
# into the session's own data folder first, as the package does, so that the
# panel draws the theme icons the agent then names. Everything it starts runs
# with a HOME and XDG folders of its own and is ended when it ends. It
# installs the Debian packages it needs; it is not part of `make test`.
out=$(realpath -m "${1:-build/tray-screenshot}")
source "$(dirname "$0")/../bench/lib.sh"

bin=${BIN:-$BUILD_DIR/zavivede}
width=640
height=480

notifyd=/usr/lib/$(gcc -dumpmachine)/xfce4/notifyd/xfce4-notifyd
bench_need Xvfb:xvfb xfce4-panel:xfce4-panel xfconf-query:xfconf xdotool:xdotool import:imagemagick xdpyinfo:x11-utils \
  dbus-daemon:dbus-daemon fc-list:fonts-dejavu-core "$notifyd:xfce4-notifyd"
agent_lang=${AGENT_LANG:-pt_BR.UTF-8}
[[ -x $bin ]] || { echo "no agent at $bin (make build first)" >&2; exit 1; }

bench_work
# The panel and the bus start slowly on a busy machine.
WAIT_SECONDS=20

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$out" "$work/no-data"
chmod 700 "$XDG_RUNTIME_DIR"
if [[ ${THEME_ICON:-0} == 1 ]]; then
  for name in zavivede zavivede-attention; do
    for png in "$BUILD_DIR"/icon/$name-[0-9]*.png; do
      size=${png##*-}
      size=${size%.png}
      install -D -m 644 "$png" "$XDG_DATA_HOME/icons/hicolor/${size}x${size}/apps/$name.png"
    done
  done
  install -D -m 644 src/menubar/zavivede.svg "$XDG_DATA_HOME/icons/hicolor/scalable/apps/zavivede.svg"
  install -D -m 644 "$BUILD_DIR/icon/zavivede-attention.svg" \
    "$XDG_DATA_HOME/icons/hicolor/scalable/apps/zavivede-attention.svg"
fi

# A display and a session bus of our own (xfconfd is started on demand, as
# on a desktop).
bench_display "$width" "$height"
bench_desktop_bus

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

# The desktop's notification server, as an XFCE session runs it, with its
# bubbles gone after 4 s rather than 10.
xfconf-query -c xfce4-notifyd -p /expire-timeout -n -t int -s 4
"$notifyd" >"$work/notifyd.log" 2>&1 &
bench_pids+=($!)

# The item's property, as a panel reads it.
item_property() {
  dbus-send --session --print-reply --dest="org.kde.StatusNotifierItem-$1-1" /StatusNotifierItem \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierItem "string:$2" |
    sed -n 's/.*string "\(.*\)"/\1/p'
}
item_registered() {
  dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
    string:RegisteredStatusNotifierItems | grep -q "StatusNotifierItem-$1-"
}

# The panel's look, changed while it runs; for each look and size, the
# panel's end and the icon's corner of it as $1-<look>-<size>.png and
# icon-$1-<look>-<size>.png ("panel" for the first: panel-<look>-<size>.png).
panel_set() { xfconf-query -c xfce4-panel -p "/panels/panel-1/$1" -n "${@:2}"; }
shoot() {
  local look size rgba icon_prefix
  if [[ $1 == panel ]]; then icon_prefix=icon; else icon_prefix=icon-$1; fi
  for look in light dark; do
    if [[ $look == dark ]]; then
      panel_set dark-mode -t bool -s true
      rgba=(-t double -s 0.169 -t double -s 0.169 -t double -s 0.169 -t double -s 1)
    else
      panel_set dark-mode -t bool -s false
      rgba=(-t double -s 0.941 -t double -s 0.941 -t double -s 0.941 -t double -s 1)
    fi
    panel_set background-style -t uint -s 1
    panel_set background-rgba "${rgba[@]}"
    for size in 16 24; do
      panel_set icon-size -t uint -s "$size"
      xfconf-query -c xfce4-panel -p /plugins/plugin-2/icon-size -n -t int -s "$size"
      sleep 2
      import -window root -crop "160x32+$((width - 160))+0" +repage "$out/$1-$look-$size.png"
      convert "$out/$1-$look-$size.png" -crop "40x32+120+0" +repage -filter point -resize 800% \
        "$out/$icon_prefix-$look-$size.png"
    done
  done
}

port=$(free_port)
# The agent looks for the theme icon in the session's own data folder only:
# the icon of an installed package must not stand in for the build's.
XDG_DATA_DIRS=$work/no-data KX_VIRODI_API_PORT=$port "$bin" >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
bench_pids+=($agent)
wait_for item_registered "$agent"
wait_for grep -q 'Done!' "$work/agent.out"
icon_name=$(item_property "$agent" IconName)
if [[ -n $icon_name ]]; then
  echo "the panel draws the theme icon \"$icon_name\""
else
  echo "the panel draws the pixels the agent sends"
fi
# The panel reads the item's icon and draws it: give it a moment.
sleep 2
shoot panel

# A click on the icon, the last thing at the right end of the panel.
xdotool mousemove $((width - 16)) 16 click 1
sleep 2
import -window root "$out/menu.png"

# The first entry, "Sair", picked from the keyboard: the agent ends.
xdotool key Down Return
status=0
wait_for bash -c "! kill -0 $agent 2>/dev/null" || status=$?
wait "$agent" || status=$?
bench_forget "$agent"
echo "after Sair: agent ended with status $status"
echo "agent output: $(cat "$work/agent.out")"
if [[ -s $work/agent.err ]]; then echo "agent log: $(cat "$work/agent.err")"; fi

# Away from the icon, whose tooltip would cover the notification.
xdotool mousemove 0 $((height - 1))
# Another program on the port: the agent leaves it running and cannot serve.
held=$(free_port)
python3 -m http.server --bind 127.0.0.1 "$held" >"$work/holder.log" 2>&1 &
holder=$!
bench_pids+=($holder)
wait_port "$held"
LANG=$agent_lang XDG_DATA_DIRS=$work/no-data KX_VIRODI_API_PORT=$held "$bin" >"$work/attention.out" \
  2>"$work/attention.err" &
agent=$!
bench_pids+=($agent)
wait_for item_registered "$agent"
needs_attention() { [[ $(item_property "$agent" Status) == NeedsAttention ]]; }
wait_for needs_attention
echo "attention icon: theme name \"$(item_property "$agent" AttentionIconName)\""
# The notification is on the screen for the server's time-out: its picture
# first, then the panel's once it is gone.
sleep 1
import -window root "$out/notification.png"
sleep 4
shoot attention
kill -TERM "$agent"
status=0
wait "$agent" || status=$?
bench_forget "$agent"
echo "with the port held: agent ended with status $status"
echo "agent output: $(cat "$work/attention.out")"
for picture in "$out"/panel-*.png "$out"/attention-*.png "$out"/icon-*.png "$out/menu.png" "$out/notification.png"; do
  echo "$picture: $(identify -format '%wx%h' "$picture"), $(stat -c %s "$picture") bytes"
done
