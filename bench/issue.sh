#!/usr/bin/env bash
# One key-making issuance step through the running agent against the
# simulated registration authority, side by side with `openssl genrsa 2048`.
#
#   key step:  POST /issue-certificate for a request awaiting its CSR: pool
#              lookup, validation, RSA-2048 generation, the key file, the CSR,
#              the term signature and its check, the MAC session and the
#              submission (the simulator checks every MAC, the token, the CSR
#              and the term signature, and issues the certificate). Timed as
#              a whole `curl` run.
#   genrsa:    `openssl genrsa 2048`, timed as a whole run.
#
# Both are run RUNS times (default 21), interleaved and alternating which goes
# first, and compared by their medians. Target: the key step takes at most
# 1.2x genrsa. Also reported: one PFX assembly and one RSA-2048 generation in
# process (bench/issue_bench, Google Benchmark).
#
#   BUILD_DIR=build RUNS=21 bench/issue.sh
source "$(dirname "$0")/lib.sh"

RUNS=${RUNS:-21}
password="bench-password"
app_key="bench-app-key-1"

bench_build zavivede issuance_tests issue_bench
bench_work
mkdir -p "$work/home" "$work/storage"

echo "Starting the simulated registration authority..."
mkfifo "$work/sim.in"
ZV_SERVE_REGISTRATION_ORDERS=$((RUNS + 1)) ZV_SERVE_REGISTRATION_PASSWORD=$password \
  ZV_SERVE_REGISTRATION_APP_KEY=$app_key "$BUILD_DIR/tests/issuance_tests" \
  --gtest_filter='RegistrationSimServe.*' <"$work/sim.in" >"$work/sim.out" 2>&1 &
sim_pid=$!
bench_pids+=("$sim_pid")
exec 3>"$work/sim.in"  # its standard input stays open until the end
wait_for grep -q '^POOL_URL=' "$work/sim.out" || { cat "$work/sim.out" >&2; exit 1; }
pool=$(sed -n 's/^POOL_URL=//p' "$work/sim.out")

echo "Starting the agent..."
port=$(free_port)
HOME="$work/home" KX_VIRODI_API_PORT=$port KX_FILE_STORAGE_PATH="$work/storage" KX_REGISTRATION_APP_KEY=$app_key \
  "$BUILD_DIR/zavivede" >"$work/agent.out" 2>"$work/agent.err" 3>&- &
bench_pids+=($!)
wait_for curl -sf -o /dev/null "http://127.0.0.1:$port/ping" || { cat "$work/agent.err" >&2; exit 1; }

# One key step for order n; prints its duration in microseconds.
key_step() {
  local code
  code=$(printf 'BENCH%011d 11222333000181' "$1")
  printf '{"Username":"%s","Password":"%s","BaseUrl":"%s"}' "$code" "$password" "$pool" >"$work/body"
  local start end
  start=$(now_us)
  curl -s -o "$work/reply" -X POST -H 'Content-Type: application/json' --data-binary "@$work/body" \
    "http://127.0.0.1:$port/issue-certificate"
  end=$(now_us)
  grep -q '"code":10,' "$work/reply" || { echo "step $1 failed: $(cat "$work/reply")" >&2; exit 1; }
  echo $((end - start))
}
genrsa() {
  local start end
  start=$(now_us)
  openssl genrsa 2048 >/dev/null 2>&1
  end=$(now_us)
  echo $((end - start))
}
echo "Warming up (the first step starts the client and OpenSSL)..."
key_step $((RUNS + 1)) >/dev/null
genrsa >/dev/null

echo "Running $RUNS key steps and $RUNS genrsa runs, interleaved..."
: >"$work/steps"
: >"$work/genrsa"
for ((i = 1; i <= RUNS; i++)); do
  if ((i % 2)); then
    key_step "$i" >>"$work/steps"
    genrsa >>"$work/genrsa"
  else
    genrsa >>"$work/genrsa"
    key_step "$i" >>"$work/steps"
  fi
done

echo "Running bench/issue_bench (PFX assembly, in-process key generation)..."
"$BUILD_DIR/bench/issue_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv >"$work/bench.csv" 2>"$work/bench.err" || { cat "$work/bench.err" >&2; exit 1; }
# The median's real time; a benchmark with fixed iterations has them in its name.
real_ms() { awk -F, -v name="\"$1" 'index($1, name) == 1 && $1 ~ /_median"$/ { print $3 }' "$work/bench.csv"; }

exec 3>&-
wait "$sim_pid" || { echo "the simulator reported problems:" >&2; cat "$work/sim.out" >&2; exit 1; }
bench_forget "$sim_pid"
submissions=$(sed -n 's/^SUBMISSIONS=//p' "$work/sim.out")

step_med=$(median <"$work/steps")
genrsa_med=$(median <"$work/genrsa")
awk -v s="$step_med" -v g="$genrsa_med" -v smin="$(sort -n "$work/steps" | head -1)" \
  -v gmin="$(sort -n "$work/genrsa" | head -1)" -v runs="$RUNS" -v pfx="$(real_ms BM_AssemblePfx)" \
  -v keygen="$(real_ms BM_GenerateRsaKey)" -v subs="$submissions" 'BEGIN {
  printf "\n| %-52s | %10s | %10s | %4s |\n", "", "median", "fastest", "runs"
  printf "|%s|%s|%s|%s|\n", "------------------------------------------------------", "------------", "------------", "------"
  printf "| %-52s | %7.1f ms | %7.1f ms | %4d |\n", "key step through the agent (POST /issue-certificate)", s / 1000, smin / 1000, runs
  printf "| %-52s | %7.1f ms | %7.1f ms | %4d |\n", "openssl genrsa 2048", g / 1000, gmin / 1000, runs
  printf "| %-52s | %7.1f ms | %10s | %4s |\n", "PFX assembly, in process", pfx, "", "5x"
  printf "| %-52s | %7.1f ms | %10s | %4s |\n", "RSA-2048 generation, in process", keygen, "", "5x"
  ratio = s / g
  printf "\nkey step / genrsa (medians): %.2fx (target 1.2x: %s); submissions accepted by the simulator: %d\n",
    ratio, ratio <= 1.2 ? "met" : "missed", subs
}'
