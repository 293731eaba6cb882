#!/usr/bin/env bash
# What the check that a caller belongs to the agent's own user adds to a
# request on a signing route (GET /list-certificates/LOCAL/...), with a new
# connection for every request and on one keep-alive connection, and what the
# kernel's answer costs alone. Target: at most 50 us added per request.
#
#   bench/user_check.sh            (BUILD_DIR=build, REPETITIONS=5)
#
# Runs build/bench/user_check_agent_bench, which sends the same requests to an
# agent that asks the kernel and to one whose lookup answers "our own user"
# without asking (a setting of the benchmark's own; the agent has none), in
# turn, and prints the medians over the repetitions of each run's medians.
source "$(dirname "$0")/lib.sh"

bench_build user_check_agent_bench
bench_work

bench_aggregates user_check_agent_bench

awk -v fo="$(bench_median BM_CheckPaired/1/real_time off_us)" -v fc="$(bench_median BM_CheckPaired/1/real_time on_us)" \
  -v fa="$(bench_median BM_CheckPaired/1/real_time added_us)" \
  -v ko="$(bench_median BM_CheckPaired/0/real_time off_us)" -v kc="$(bench_median BM_CheckPaired/0/real_time on_us)" \
  -v ka="$(bench_median BM_CheckPaired/0/real_time added_us)" \
  -v kept="$(bench_median BM_SocketOwner/0/real_time real_time)" -v fresh="$(bench_median BM_SocketOwner/1/real_time real_time)" 'BEGIN {
  printf "\n%-46s %12s %12s %12s\n", "wall time per request, signing route", "no check", "check", "added"
  printf "%-46s %9.1f us %9.1f us %9.1f us\n", "a new connection for each request", fo, fc, fa
  printf "%-46s %9.1f us %9.1f us %9.1f us\n", "one keep-alive connection", ko, kc, ka
  printf "\n%-46s %9.1f us\n", "the kernel lookup alone, kept netlink socket", kept
  printf "%-46s %9.1f us\n", "the kernel lookup alone, new netlink socket", fresh
  printf "\nadded per request on a new connection: %.1f us (target 50 us: %s)\n", fa, fa <= 50 ? "met" : "missed"
}'
