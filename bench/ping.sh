#!/usr/bin/env bash
# GET /ping on the agent against nginx serving the same 1010 bytes with the
# same headers, on loopback, interleaved A B A B over three rounds; medians.
#
#   throughput: wrk on one core, the server on the other, 32 connections;
#               requests/s and the server's CPU time per request (/proc)
#   latency:    wrk and the server on one core, 1 connection; p50 and p99
#   memory:     the agent's resident set idle and after the load
#
# Start-up and idle memory against nginx: bench/start.sh.
#
# AGENT=<binary> measures that agent instead of building the one of BUILD_DIR
# (an older build, to compare).
#
# Needs wrk and nginx (installed here if missing). Every run is bounded.
source "$(dirname "$0")/lib.sh"

DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}

bench_need wrk:wrk nginx:nginx-light taskset:util-linux
if [[ -z ${AGENT:-} ]]; then
  bench_build zavivede
  AGENT=./$BUILD_DIR/zavivede
fi
bench_work

agent_port=$(free_port)
nginx_port=$(free_port)

# The agent: its defaults, on the server core, with a HOME of its own.
mkdir -p "$work/home"
HOME="$work/home" KX_VIRODI_API_PORT=$agent_port taskset -c 1 "$AGENT" >"$work/agent.out" 2>&1 &
agent_pid=$!
bench_pids+=("$agent_pid")
wait_port "$agent_port"
sleep 0.5
rss_idle=$(status_kib "$agent_pid" VmRSS)

# nginx: one worker, the same picture with the same headers, keep-alive,
# no access log.
sed -n 's/^ *"\(.*\)"[;]*$/\1/p' src/http/server/check_mark_picture.cpp | tr -d '\n' | sed 's/^data:image\/jpg;base64,//' |
  base64 -d >"$work/ping.jpg"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process on;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  etag off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  open_file_cache max=16;
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /ping {
      alias $work/ping.jpg;
      default_type image/jpg;
      add_header Access-Control-Allow-Origin "*";
      add_header Access-Control-Allow-Headers "Content-Type, Authorization";
    }
  }
}
CONF
taskset -c 1 nginx -c "$work/nginx.conf" -p "$work" 2>"$work/nginx.start" &
nginx_pid=$!
bench_pids+=("$nginx_pid")
wait_port "$nginx_port"
nginx_worker=$(pgrep -P "$nginx_pid" | head -n 1)

[[ $(stat -c %s "$work/ping.jpg") == 1010 ]] || { echo "picture is not 1010 bytes" >&2; exit 1; }

# One wrk run: prints "requests/s p50_us p99_us cpu_us_per_request".
run() {
  local port=$1 pid=$2 cores=$3 connections=$4
  local before after out
  before=$(cpu_ticks "$pid")
  out=$(taskset -c "$cores" wrk -t1 -c"$connections" -d"${DURATION}s" --latency "http://127.0.0.1:$port/ping")
  after=$(cpu_ticks "$pid")
  local rps requests
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  to_us() { awk '{v=$1; if (v ~ /us$/) {sub(/us/,"",v); print v} else if (v ~ /ms$/) {sub(/ms/,"",v); print v*1000} else if (v ~ /s$/) {sub(/s/,"",v); print v*1000000}}'; }
  local p50 p99
  p50=$(awk '$1=="50%" {print $2}' <<<"$out" | to_us)
  p99=$(awk '$1=="99%" {print $2}' <<<"$out" | to_us)
  local hz
  hz=$(getconf CLK_TCK)
  awk -v r="$rps" -v a="$p50" -v b="$p99" -v t=$((after - before)) -v n="$requests" -v hz="$hz" \
    'BEGIN {printf "%s %s %s %.3f\n", r, a, b, (t / hz * 1e6) / n}'
}

declare -A results
for round in $(seq 1 "$ROUNDS"); do
  for server in agent nginx; do
    if [[ $server == agent ]]; then port=$agent_port pid=$agent_pid; else port=$nginx_port pid=$nginx_worker; fi
    read -r rps _ _ cpu < <(run "$port" "$pid" 0 32)
    read -r _ p50 p99 _ < <(run "$port" "$pid" 1 1)
    results[$server.rps]+="$rps "
    results[$server.cpu]+="$cpu "
    results[$server.p50]+="$p50 "
    results[$server.p99]+="$p99 "
    echo "round $round $server: ${rps} req/s, ${cpu} us CPU/req, p50 ${p50} us, p99 ${p99} us (1 conn)" >&2
  done
done
rss_loaded=$(status_kib "$agent_pid" VmRSS)

m() { tr ' ' '\n' <<<"${results[$1]}" | grep -v '^$' | median; }
a_rps=$(m agent.rps) n_rps=$(m nginx.rps)
a_cpu=$(m agent.cpu) n_cpu=$(m nginx.cpu)
a_p50=$(m agent.p50) n_p50=$(m nginx.p50)
a_p99=$(m agent.p99) n_p99=$(m nginx.p99)

printf '\n| measure (median of %d rounds, %ss each) | agent | nginx | agent/nginx | target |\n' "$ROUNDS" "$DURATION"
printf '|---|---|---|---|---|\n'
awk -v a="$a_rps" -v n="$n_rps" 'BEGIN {printf "| throughput, 32 connections (req/s) | %.0f | %.0f | %.2fx | >= 0.9x |\n", a, n, a / n}'
awk -v a="$a_cpu" -v n="$n_cpu" 'BEGIN {printf "| server CPU per request (us) | %.2f | %.2f | %.2fx | <= 1.2x |\n", a, n, a / n}'
awk -v a="$a_p50" -v n="$n_p50" 'BEGIN {printf "| p50 latency, 1 connection (us) | %.1f | %.1f | %.2fx | |\n", a, n, a / n}'
awk -v a="$a_p99" -v n="$n_p99" 'BEGIN {printf "| p99 latency, 1 connection (us) | %.1f | %.1f | %.2fx | <= 1.5x |\n", a, n, a / n}'
printf '| agent RSS idle / after load | %s KiB / %s KiB | | | |\n' "$rss_idle" "$rss_loaded"
