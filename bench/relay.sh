#!/usr/bin/env bash
# The certificate-order relay against a direct upload, on loopback.
#
#   checkout:     SIZE bytes (default 1 GiB) POSTed with their length, once
#                 through the running agent (POST /request-certificate, which
#                 streams them to "/loja/api-checkout") and once straight to the
#                 same sink; interleaved A B A B over ROUNDS rounds, medians
#                 (the ratio is the median of each round's own ratio).
#                 The sink counts and hashes what arrives; both answers must
#                 agree. Throughput in MiB/s, and how far the agent's resident
#                 set rose above its size before the transfer (peak, from
#                 VmHWM after resetting it through /proc/PID/clear_refs).
#   price tables: TABLES_RELAYS (default 4) price-table requests at once, each
#                 answered with TABLES bytes (default 256 MiB) with their
#                 length; how far the agent's peak resident set rose above its
#                 size before, medians.
#   registration: POST /send-costumer with a picture of IMAGE bytes (default
#                 10 MB) for a new unit: lookup, upload, creation against the
#                 sink; time and the agent's peak resident set, medians.
#
# Targets: the resident set grows by less than 16 MiB during the checkout, and
# the relay reaches at least 0.7x the direct upload's throughput; the four
# price tables add at most 16 MiB to the peak.
#
#   BUILD_DIR=build SIZE=... IMAGE=... TABLES=... ROUNDS=3 bench/relay.sh
# AGENT names another agent binary to measure (an older build, say); PARTS
# picks the measures ("checkout registration tables", the default).
source "$(dirname "$0")/lib.sh"

SIZE=${SIZE:-$((1 << 30))}
IMAGE=${IMAGE:-10000000}
ROUNDS=${ROUNDS:-3}
TABLES=${TABLES:-$((256 << 20))}
TABLES_RELAYS=${TABLES_RELAYS:-4}
PARTS=${PARTS:-checkout registration tables}
has_part() { [[ " $PARTS " == *" $1 "* ]]; }

bench_build zavivede relay_probe
probe="$BUILD_DIR/bench/relay_probe"
bench_work

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }

# The sink, standing in for the business system.
"$probe" sink "$TABLES" >"$work/sink.out" &
bench_pids+=($!)
wait_for grep -q '^port ' "$work/sink.out" || { echo "the sink never started" >&2; exit 1; }
sink_port=$(awk '/^port / {print $2}' "$work/sink.out")

agent_port=$(free_port)
mkdir -p "$work/home" "$work/tmp"
env -i PATH="$PATH" HOME="$work/home" TMPDIR="$work/tmp" KX_VIRODI_API_PORT="$agent_port" \
  KX_SH_APP_FULL="http://127.0.0.1:$sink_port" KX_SH_APP=bench KX_SH_ID=bench-id KX_SH_KEY=bench-key-0123 \
  KX_API_BEARER=bench-token-0123 "${AGENT:-./$BUILD_DIR/zavivede}" >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
bench_pids+=("$agent_pid")
wait_port "$agent_port"
# The first business request starts the client: not part of a round.
"$probe" send "$agent_port" /request-certificate 1024 >/dev/null

reset_peak() { echo 5 >"/proc/$agent_pid/clear_refs"; }

: >"$work/relay" >"$work/direct" >"$work/ratio" >"$work/growth" >"$work/register" >"$work/register_peak"
: >"$work/tables"
for round in $(seq 1 "$ROUNDS"); do
  if has_part tables; then
    reset_peak
    before=$(status_kib "$agent_pid" VmRSS)
    fetched=$("$probe" tables "$agent_port" "$TABLES_RELAYS")
    peak=$(status_kib "$agent_pid" VmHWM)
    [[ "$(echo "$fetched" | field statuses)" == OK &&
      "$(echo "$fetched" | field bytes)" == $((TABLES * TABLES_RELAYS)) ]] || {
      echo "price tables failed: $fetched" >&2
      exit 1
    }
    echo $((peak - before)) >>"$work/tables"
    echo "round $round: $TABLES_RELAYS price tables in $(echo "$fetched" | field seconds) s," \
      "RSS $before KiB -> peak $peak KiB" >&2
  fi
  has_part checkout || continue
  reset_peak
  before=$(status_kib "$agent_pid" VmRSS)
  relay=$("$probe" send "$agent_port" /request-certificate "$SIZE")
  peak=$(status_kib "$agent_pid" VmHWM)
  direct=$("$probe" send "$sink_port" /loja/api-checkout "$SIZE")
  relay_body=$(echo "$relay" | field body)
  direct_body=$(echo "$direct" | field body)
  if [[ "$relay_body" != "$direct_body" ]]; then
    echo "round $round: the sink saw different bytes: relay $relay_body, direct $direct_body" >&2
    exit 1
  fi
  echo "$relay" | field mibps >>"$work/relay"
  echo "$direct" | field mibps >>"$work/direct"
  awk -v r="$(echo "$relay" | field mibps)" -v d="$(echo "$direct" | field mibps)" \
    'BEGIN {printf "%.2f\n", r / d}' >>"$work/ratio"
  echo $((peak - before)) >>"$work/growth"
  echo "round $round: relay $(echo "$relay" | field mibps) MiB/s, direct $(echo "$direct" | field mibps) MiB/s," \
    "RSS $before KiB -> peak $peak KiB; sink saw $relay_body" >&2

  has_part registration || continue
  reset_peak
  registered=$("$probe" register "$agent_port" "$IMAGE")
  [[ "$(echo "$registered" | field status)" == 200 ]] || { echo "registration failed: $registered" >&2; exit 1; }
  echo "$registered" | field seconds >>"$work/register"
  status_kib "$agent_pid" VmHWM >>"$work/register_peak"
done

if has_part tables; then
  printf '\n| measure (median of %d) | value | target |\n|---|---|---|\n' "$ROUNDS"
  printf '| agent peak RSS growth, %d price tables of %d MiB at once | %s KiB | <= 16384 KiB |\n' \
    "$TABLES_RELAYS" $((TABLES >> 20)) "$(median <"$work/tables")"
fi
has_part checkout || exit 0
relay=$(median <"$work/relay")
direct=$(median <"$work/direct")
growth=$(median <"$work/growth")
ratio=$(median <"$work/ratio")
register=$(median <"$work/register")
register_peak=$(median <"$work/register_peak")
idle=$(status_kib "$agent_pid" VmRSS)

printf '\n| measure (median of %d) | value | target |\n|---|---|---|\n' "$ROUNDS"
printf '| checkout of %d MiB through the agent | %s MiB/s | |\n' $((SIZE >> 20)) "$relay"
printf '| the same straight to the sink | %s MiB/s | |\n' "$direct"
printf '| relay / direct, per round | %sx | >= 0.7x |\n' "$ratio"
printf '| agent RSS growth during the checkout | %s KiB | < 16384 KiB |\n' "$growth"
printf '| registration with a %d-byte picture | %s s | |\n' "$IMAGE" "$register"
printf '| agent peak RSS during the registration | %s KiB | |\n' "$register_peak"
printf '| agent RSS afterwards | %s KiB | |\n' "$idle"
