#!/usr/bin/env bash
# Signing transactions of 1, 10, 100, 200 and 1000 digests through the running
# agent against the simulated signing service, serial against parallel, with
# the NSS floor of one signature measured in the same run (bench/sign_agent_bench,
# which describes each measure).
#
#   BUILD_DIR=build REPS=7 bench/sign_batch.sh
#   FILTER='BM_Transaction/(1|100)/|BM_NssSignature/0' bench/sign_batch.sh   # a part
#   BASELINE=/path/to/older/zavivede bench/sign_batch.sh   # one more column
#   taskset -c 0,1 bench/sign_batch.sh   # on two cores of a larger machine
#
# The serial agent runs with ZV_SIGNING_THREADS=1, which only the benchmarks
# set. Every case runs REPS times, the cases interleaved in random order, and
# the medians are compared. Targets: a 100- and a 200-digest RSA-2048
# transaction at least 1.7x as fast parallel as serial on 2 cores; a 1-digest
# transaction no slower. The agents sign in their store's helper, which
# inherits their cores. The signing service takes the agent's LOCAL address, 127.0.0.1:8787,
# waited for while a test holds it. Other work on the machine skews the ratio:
# the load is printed before and after. BASELINE names an agent built earlier
# (signing one digest after the other), measured beside the two.
source "$(dirname "$0")/lib.sh"

REPS=${REPS:-7}
FILTER=${FILTER:-.}

bench_build zavivede sign_agent_bench

# The LOCAL address is fixed at build time; the tests that use it hold it for
# a few seconds at a time. Only the transactions need it.
local_address_free() { ! (exec 3<>/dev/tcp/127.0.0.1/8787) 2>/dev/null; }
if "$BUILD_DIR/bench/sign_agent_bench" --benchmark_list_tests --benchmark_filter="$FILTER" 2>&1 |
  grep -q '^BM_Transaction' && ! WAIT_SECONDS=120 wait_for local_address_free; then
  echo "127.0.0.1:8787 stays taken: the simulated signing service needs it" >&2
  exit 1
fi

bench_work

if [[ -n ${BASELINE:-} ]]; then
  export ZV_BASELINE_AGENT
  ZV_BASELINE_AGENT=$(realpath "$BASELINE")
fi

echo "Load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
"$BUILD_DIR/bench/sign_agent_bench" --benchmark_filter="$FILTER" \
  --benchmark_repetitions="$REPS" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/bench.csv" --benchmark_out_format=csv \
  2>"$work/bench.txt" || {
  cat "$work/bench.txt" >&2
  exit 1
}
echo "Load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
cp "$work/bench.csv" "$BUILD_DIR/bench/sign_batch.csv"  # every aggregate, for a closer look
if grep -q ',true,' "$work/bench.csv"; then
  grep ',true,' "$work/bench.csv" >&2
  exit 1
fi

awk -F, -v reps="$REPS" '
  function us(time, unit) { return unit == "ms" ? time * 1000 : (unit == "ns" ? time / 1000 : time) }
  $1 ~ /_median"$/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); sub(/\/real_time/, "", name)
    median[name] = us($3, $5); rate[name] = $7
  }
  END {
    # A part of the cases (FILTER) prints the parts of the summary it has.
    floors = ("BM_NssSignature/0/threads:1" in rate) && ("BM_NssSignature/1/threads:1" in rate)
    if (floors) { rsa = 1e6 / rate["BM_NssSignature/0/threads:1"]; ec = 1e6 / rate["BM_NssSignature/1/threads:1"] }
    if (("BM_Transaction/1/0" in median) && ("BM_Transaction/1000/1" in median)) {
      printf "\nTransactions through the agent, RSA-2048, SHA-256 digests (medians of %d)\n", reps
      baseline = ("BM_Transaction/1/2" in median)
      printf "%8s %12s %12s %8s %14s %14s", "digests", "serial", "parallel", "ratio", "NSS floor", "parallel/s"
      if (baseline) printf " %12s %15s", "baseline", "baseline/par."
      printf "\n"
      split("1 10 100 200 1000", sizes, " ")
      for (i = 1; i <= 5; ++i) {
        n = sizes[i]; s = median["BM_Transaction/" n "/0"]; p = median["BM_Transaction/" n "/1"]
        printf "%8d %9.1f ms %9.1f ms %7.2fx", n, s / 1000, p / 1000, s / p
        if (floors) printf " %11.1f ms", n * rsa / 1000; else printf " %14s", "-"
        printf " %14.0f", n * 1e6 / p
        if (baseline) { o = median["BM_Transaction/" n "/2"]; printf " %9.1f ms %14.2fx", o / 1000, o / p }
        printf "\n"
      }
      ratio100 = median["BM_Transaction/100/0"] / median["BM_Transaction/100/1"]
      ratio200 = median["BM_Transaction/200/0"] / median["BM_Transaction/200/1"]
      ratio1 = median["BM_Transaction/1/0"] / median["BM_Transaction/1/1"]
      printf "100 digests parallel / serial: %.2fx (target 1.7x: %s)\n", ratio100, (ratio100 >= 1.7 ? "met" : "missed")
      printf "200 digests parallel / serial: %.2fx (target 1.7x: %s)\n", ratio200, (ratio200 >= 1.7 ? "met" : "missed")
      printf "1 digest parallel / serial:    %.2fx (target: no slower)\n", ratio1
    }
    if (floors) {
      printf "\nNSS floor, one signature on one thread: RSA-2048 %.0f us (%.0f/s), P-256 %.0f us (%.0f/s)\n", rsa, 1e6 / rsa, ec, 1e6 / ec
      printf "NSS alone on two threads: RSA-2048 %.0f/s (%.2fx), P-256 %.0f/s (%.2fx)\n",
        rate["BM_NssSignature/0/threads:2"], rate["BM_NssSignature/0/threads:2"] * rsa / 1e6,
        rate["BM_NssSignature/1/threads:2"], rate["BM_NssSignature/1/threads:2"] * ec / 1e6
    }
    if ("BM_InProcessBatch/1/0/0" in median) {
      printf "\nsignWithMyIdentity in process, every batch shared however short (medians)\n"
      printf "%8s %14s %14s %14s %14s\n", "digests", "RSA serial", "RSA shared", "P-256 serial", "P-256 shared"
      split("1 2 3 4 6 8", small, " ")
      for (i = 1; i <= 6; ++i) {
        n = small[i]
        if (!(("BM_InProcessBatch/" n "/0/0") in median)) continue
        printf "%8d %11.0f us %11.0f us %11.0f us %11.0f us\n", n, median["BM_InProcessBatch/" n "/0/0"],
          median["BM_InProcessBatch/" n "/1/0"], median["BM_InProcessBatch/" n "/0/1"], median["BM_InProcessBatch/" n "/1/1"]
      }
    }
  }' "$work/bench.csv"
