#!/usr/bin/env bash
# What a customer registration with a large picture costs the agent in memory.
#
# POST /send-costumer with a picture of IMAGE bytes (default 10 MB, sent as
# Base64) for a new unit, against a stand-in business system on loopback
# (lookup, upload, creation); ROUNDS rounds per agent after one small
# registration that starts the client. For each round: how far the agent's
# resident set rose above its size just before (peak, from VmHWM after
# resetting it through /proc/PID/clear_refs), as KiB and as a multiple of the
# picture, and the resident set once the registration was answered. Medians.
#
# Target: the peak stays within 3x the picture above the idle agent.
#
#   AGENTS="before=/path/to/old/zavivede,after=build/zavivede" IMAGE=... ROUNDS=5 bench/picture.sh
#
# AGENTS unset: the agent of BUILD_DIR, built now.
source "$(dirname "$0")/lib.sh"

IMAGE=${IMAGE:-10000000}
ROUNDS=${ROUNDS:-5}

bench_agents
bench_build relay_probe
probe="$BUILD_DIR/bench/relay_probe"
bench_work

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }

"$probe" sink >"$work/sink.out" &
bench_pids+=($!)
wait_for grep -q '^port ' "$work/sink.out" || { echo "the sink never started" >&2; exit 1; }
sink_port=$(awk '/^port / {print $2}' "$work/sink.out")

printf '\n| agent | peak above idle (median of %d) | x picture of %d bytes | RSS after | target |\n' "$ROUNDS" "$IMAGE"
printf '|---|---|---|---|---|\n'
IFS=, read -ra agents <<<"$AGENTS"
for entry in "${agents[@]}"; do
  label=${entry%%=*}
  binary=${entry#*=}
  agent_port=$(free_port)
  rm -rf "$work/home" "$work/tmp"
  mkdir -p "$work/home" "$work/tmp"
  env -i PATH="$PATH" HOME="$work/home" TMPDIR="$work/tmp" KX_VIRODI_API_PORT="$agent_port" \
    KX_SH_APP_FULL="http://127.0.0.1:$sink_port" KX_SH_APP=bench KX_SH_ID=bench-id KX_SH_KEY=bench-key-0123 \
    KX_API_BEARER=bench-token-0123 "$binary" >"$work/$label.out" 2>"$work/$label.err" &
  agent_pid=$!
  bench_pids+=("$agent_pid")
  wait_port "$agent_port"
  "$probe" register "$agent_port" 1000 >/dev/null

  : >"$work/growth" >"$work/ratio" >"$work/after"
  for round in $(seq 1 "$ROUNDS"); do
    before=$(status_kib "$agent_pid" VmRSS)
    echo 5 >"/proc/$agent_pid/clear_refs"
    registered=$("$probe" register "$agent_port" "$IMAGE")
    [[ "$(echo "$registered" | field status)" == 200 ]] || { echo "$label: registration failed: $registered" >&2; exit 1; }
    peak=$(status_kib "$agent_pid" VmHWM)
    after=$(status_kib "$agent_pid" VmRSS)
    echo $((peak - before)) >>"$work/growth"
    awk -v g=$((peak - before)) -v i="$IMAGE" 'BEGIN {printf "%.2f\n", g * 1024 / i}' >>"$work/ratio"
    echo "$after" >>"$work/after"
    echo "$label round $round: RSS $before KiB -> peak $peak KiB, $after KiB after" >&2
  done
  printf '| %s | %s KiB | %sx | %s KiB | <= 3x |\n' "$label" "$(median <"$work/growth")" "$(median <"$work/ratio")" \
    "$(median <"$work/after")"
  kill "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  bench_forget "$agent_pid"
done
