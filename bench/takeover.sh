#!/usr/bin/env bash
# Start-to-listening time of build/zavivede: from the start of the process to
# the first 200 answer of GET /ping on 127.0.0.1, with the port free and with
# the port held by an older copy (a stand-in listener started as "VirodiOld",
# which the agent has to find with lsof and terminate first).
#
#   bench/takeover.sh [RUNS]      (default 10 runs of each; BUILD_DIR=build)
source "$(dirname "$0")/lib.sh"

runs=${1:-10}
bench_build zavivede port_holder
agent=$PWD/$BUILD_DIR/zavivede
holder=$PWD/$BUILD_DIR/tests/port_holder

bench_work
ln -s "$holder" "$work/VirodiOld"

# One GET /ping; true on a 200 answer. A listener that never answers (the
# stand-in) is given up on after a few milliseconds.
ping_ok() {
  local line=
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3 || { exec 3>&-; return 1; }
  IFS= read -r -t 0.005 line <&3 2>/dev/null || true
  exec 3>&-
  [[ $line == "HTTP/1.1 200"* ]]
}

# Prints the milliseconds from start to the first answer, or "timeout".
measure() {
  local port=$1 home=$work/home-$RANDOM$RANDOM
  mkdir -p "$home"
  local start=$EPOCHREALTIME
  HOME=$home KX_VIRODI_API_PORT=$port "$agent" >"$home/out" 2>&1 &
  local pid=$!
  bench_pids+=("$pid")
  local answered=
  for ((i = 0; i < 20000; i++)); do
    if ping_ok "$port"; then answered=$EPOCHREALTIME; break; fi
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  bench_forget "$pid"
  if [[ -z $answered ]]; then echo timeout; return; fi
  awk -v a="$start" -v b="$answered" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
}

summary() {
  local times
  times=$(sort -n)
  if [[ -z $times ]]; then echo "$1: no successful run"; return; fi
  printf '%-28s runs %2d  min %6.1f ms  median %6.1f ms  max %6.1f ms\n' "$1" "$(wc -l <<<"$times")" \
    "$(head -n 1 <<<"$times")" "$(median <<<"$times")" "$(tail -n 1 <<<"$times")"
}

free=() held=()
for ((r = 0; r < runs; r++)); do
  port=$(free_port)
  free+=("$(measure "$port")")

  port=$(free_port)
  "$work/VirodiOld" "$port" >"$work/holder.out" 2>&1 &
  hpid=$!
  bench_pids+=("$hpid")
  wait_for grep -q ready "$work/holder.out"
  held+=("$(measure "$port")")
  kill -KILL "$hpid" 2>/dev/null || true
  wait "$hpid" 2>/dev/null || true
  bench_forget "$hpid"
done

printf '%s\n' "${free[@]}" | grep -v timeout | summary "port free"
printf '%s\n' "${held[@]}" | grep -v timeout | summary "port held by an older copy"
timeouts=$(printf '%s\n' "${free[@]}" "${held[@]}" | grep -c timeout || true)
[[ $timeouts -eq 0 ]] || echo "runs without an answer: $timeouts"
