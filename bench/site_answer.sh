#!/usr/bin/env bash
# How soon a page's request that waits for the user's answer about its site is
# answered once the user answers: the agent's binary on a private session bus
# with the test kit's stand-in notification server, a new site every round,
# answered "allow" (the business system simulated on 127.0.0.1 then serves
# the request) and "refuse". Target: within 100 ms of the answer.
#
#   bench/site_answer.sh           (BUILD_DIR=build, ROUNDS=200 a kind)
#
# Runs build/bench/site_answer_agent_bench and prints the median, the 90th
# percentile and the worst time over the rounds of each kind.
source "$(dirname "$0")/lib.sh"

bench_build site_answer_agent_bench zavivede
bench_work

ROUNDS=${ROUNDS:-200} "$BUILD_DIR/bench/site_answer_agent_bench" --benchmark_out="$work/bench.csv" \
  --benchmark_out_format=csv 2>"$work/bench.txt" || {
  cat "$work/bench.txt" >&2
  exit 1
}

# A column of a benchmark's row, by the column's name.
value() {
  awk -F, -v name="$1" -v column="$2" '
    /^name,/ { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); if ($i == column) at = i } next }
    { row = $1; gsub(/"/, "", row) } row ~ "^" name "/" && at { print $at }' "$work/bench.csv"
}
awk -v am="$(value BM_AnswerToReply/0 median_ms)" -v ap="$(value BM_AnswerToReply/0 p90_ms)" \
  -v aw="$(value BM_AnswerToReply/0 worst_ms)" -v rm="$(value BM_AnswerToReply/1 median_ms)" \
  -v rp="$(value BM_AnswerToReply/1 p90_ms)" -v rw="$(value BM_AnswerToReply/1 worst_ms)" \
  -v rounds="${ROUNDS:-200}" 'BEGIN {
  if (am == "" || rm == "") { print "the benchmark gave no figures" > "/dev/stderr"; exit 1 }
  printf "\n%-40s %10s %10s %10s\n", "from the answer to the whole reply", "median", "90%", "worst"
  printf "%-40s %7.2f ms %7.2f ms %7.2f ms\n", "allowed (" rounds " sites)", am, ap, aw
  printf "%-40s %7.2f ms %7.2f ms %7.2f ms\n", "refused (" rounds " sites)", rm, rp, rw
  worst = aw > rw ? aw : rw
  printf "\nworst: %.2f ms (target 100 ms: %s)\n", worst, worst <= 100 ? "met" : "missed"
}'
