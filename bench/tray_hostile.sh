#!/usr/bin/env bash
# What a hostile local process can do to the agent's tray through the session
# bus, before and after:
#
#   AGENTS="before=/work/before/zavivede,after=build/zavivede" bench/tray_hostile.sh
#
# Each agent runs on a private dbus-daemon with the limits of a desktop's
# session bus (/usr/share/dbus-1/session.conf: a gigabyte per connection,
# 50,000 pending calls per caller), or with BUS_LIMITS=default dbus-daemon's
# own (32 MB messages, 128 pending calls per caller). Two attacks, each on
# a fresh agent:
#   ids    one GetGroupProperties call with IDS (550,000) ids of the menu,
#          duplicates and unknown ones among them;
#   flood  FLOOD (86,000) GetLayout calls from a caller that never reads its
#          replies, which keeps its connection open for HOLD (20) seconds.
# Printed for each: the agent's VmRSS before and after (KiB; after = once the
# call is answered, or at the end of the hold), VmHWM, the answer the caller
# got, and whether the item is still on the bus and answers GetLayout.
source "$(dirname "$0")/lib.sh"

ids=${IDS:-550000}
flood=${FLOOD:-86000}
hold=${HOLD:-20}
bench_agents
probe=$BUILD_DIR/bench/bus_probe
[[ -x $probe ]] || bench_build bus_probe
bench_work

limits=
if [[ ${BUS_LIMITS:-session} == session ]]; then
  limits='<limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="max_replies_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>'
fi
bench_session_bus "$limits"

answers() { [[ $("$probe" "$address" "$1" layout 2>/dev/null) == ok ]]; }

# One attack on a fresh agent: prints "rss_before rss_after hwm answer still_there".
attack() {
  local bin=$1 kind=$2 port home agent service answer before after hwm there
  port=$(free_port)
  home=$(mktemp -d -p "$work")
  env -i PATH=/usr/bin:/bin HOME="$home" KX_VIRODI_API_PORT="$port" DBUS_SESSION_BUS_ADDRESS="$address" \
    "$bin" >"$home/out" 2>"$home/err" &
  agent=$!
  bench_pids+=("$agent")
  service=org.kde.StatusNotifierItem-$agent-1
  wait_for pings "$port"
  wait_for answers "$service"
  sleep 0.5
  before=$(status_kib "$agent" VmRSS)
  if [[ $kind == ids ]]; then
    answer=$("$probe" "$address" "$service" ids "$ids" | tr ' ' '_')
  else
    "$probe" "$address" "$service" flood "$flood" "$hold" >"$home/flood" &
    local flooder=$!
    bench_pids+=("$flooder")
    sleep $((hold - 2))
    answer="sent_$(cut -d' ' -f2 "$home/flood")"
  fi
  after=$(status_kib "$agent" VmRSS)
  hwm=$(status_kib "$agent" VmHWM)
  if [[ $kind == flood ]]; then
    wait "$flooder" || true
    bench_forget "$flooder"
  fi
  there=no
  WAIT_SECONDS=5 wait_for answers "$service" && there=yes
  kill -TERM "$agent"
  wait "$agent" || true
  bench_forget "$agent"
  echo "$before $after $hwm $answer $there"
  grep '^tray:' "$home/out" "$home/err" 2>/dev/null | sed 's/^[^:]*:/    log: /' | sort | uniq -c | head -5 >&2 || true
}

printf '%-8s %-6s %12s %12s %12s  %-40s %s\n' agent attack "RSS KiB" "RSS after" "VmHWM KiB" answer "item answers after"
IFS=, read -ra pairs <<<"$AGENTS"
for pair in "${pairs[@]}"; do
  label=${pair%%=*} bin=${pair#*=}
  for kind in ids flood; do
    read -r before after hwm answer there < <(attack "$bin" "$kind")
    printf '%-8s %-6s %12s %12s %12s  %-40s %s\n' "$label" "$kind" "$before" "$after" "$hwm" "$answer" "$there"
  done
done
