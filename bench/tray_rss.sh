#!/usr/bin/env bash
# Idle memory of the agent with its tray icon on a session bus against the
# headless agent (no session bus), medians of RUNS starts each, interleaved:
#
#   BUILD_DIR=build RUNS=9 bench/tray_rss.sh
#
# The tray agent runs on a private dbus-daemon that this script starts, and a
# host reads what a panel reads (the icon, the tooltip and the menu) before the
# agent's memory is taken. Each agent is measured once it answers /ping and has
# written its login item, after half a second of rest: VmRSS and VmHWM from
# /proc. Target: the tray agent stays below twice the headless one.
source "$(dirname "$0")/lib.sh"

bin=$BUILD_DIR/zavivede
runs=${RUNS:-9}
[[ -x $bin ]] || { echo "no agent at $bin (make build first)" >&2; exit 1; }
bench_work

bench_session_bus ""

# Reads the item as a panel does.
read_item() {
  local service=org.kde.StatusNotifierItem-$1-1
  for property in IconPixmap ToolTip Id Menu; do
    dbus-send --bus="$address" --reply-timeout=2000 --print-reply --dest="$service" /StatusNotifierItem \
      org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierItem "string:$property" >/dev/null
  done
  dbus-send --bus="$address" --reply-timeout=2000 --print-reply --dest="$service" /MenuBar com.canonical.dbusmenu.GetLayout \
    int32:0 int32:-1 array:string: | grep -q '"Sobre"'
}

# One start: prints "VmRSS VmHWM" in KiB.
measure() {
  local kind=$1 port home
  port=$(free_port)
  home=$(mktemp -d -p "$work")
  local env=(env -i PATH=/usr/bin:/bin HOME="$home" KX_VIRODI_API_PORT="$port")
  [[ $kind == tray ]] && env+=(DBUS_SESSION_BUS_ADDRESS="$address")
  "${env[@]}" "$bin" >"$home/out" 2>"$home/err" &
  local agent=$!
  bench_pids+=("$agent")
  wait_for pings "$port"
  wait_for grep -q 'Done!' "$home/out"
  [[ $kind == tray ]] && wait_for read_item "$agent" 2>/dev/null
  sleep 0.5
  echo "$(status_kib "$agent" VmRSS) $(status_kib "$agent" VmHWM)"
  kill -TERM "$agent"
  wait "$agent" || { echo "$kind agent ended with status $?" >&2; return 1; }
  bench_forget "$agent"
}

: >"$work/headless" && : >"$work/tray"
for ((i = 0; i < runs; i++)); do
  measure headless >>"$work/headless"
  measure tray >>"$work/tray"
done

hr=$(cut -d' ' -f1 "$work/headless" | median); hh=$(cut -d' ' -f2 "$work/headless" | median)
tr=$(cut -d' ' -f1 "$work/tray" | median); th=$(cut -d' ' -f2 "$work/tray" | median)
printf '%-22s %12s %12s %6s\n' "agent (median of $runs)" "VmRSS KiB" "VmHWM KiB" "runs"
printf '%-22s %12s %12s %6s\n' headless "$hr" "$hh" "$runs"
printf '%-22s %12s %12s %6s\n' "tray on a session bus" "$tr" "$th" "$runs"
awk -v t="$tr" -v h="$hr" 'BEGIN {printf "tray / headless: %.2fx (target < 2x)\n", t / h; exit !(t < 2 * h)}'
