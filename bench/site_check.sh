#!/usr/bin/env bash
# What the site gate adds to a request of a trusted site on a signing route
# (GET /list-certificates/LOCAL/...), against the same request from a program
# of the user's own, on one keep-alive connection. Target: at most 20 us.
#
#   bench/site_check.sh            (BUILD_DIR=build, REPETITIONS=5)
#
# Runs build/bench/site_check_agent_bench and prints the medians over the
# repetitions of each run's medians.
source "$(dirname "$0")/lib.sh"

bench_build site_check_agent_bench
bench_work

bench_aggregates site_check_agent_bench

awk -v bp="$(bench_median BM_SiteCheckPaired/0/real_time program_us)" -v bg="$(bench_median BM_SiteCheckPaired/0/real_time page_us)" \
  -v ba="$(bench_median BM_SiteCheckPaired/0/real_time added_us)" \
  -v up="$(bench_median BM_SiteCheckPaired/1/real_time program_us)" -v ug="$(bench_median BM_SiteCheckPaired/1/real_time page_us)" \
  -v ua="$(bench_median BM_SiteCheckPaired/1/real_time added_us)" 'BEGIN {
  printf "\n%-44s %12s %12s %12s\n", "wall time per request, signing route", "program", "trusted page", "added"
  printf "%-44s %9.1f us %9.1f us %9.1f us\n", "a site the maker built in", bp, bg, ba
  printf "%-44s %9.1f us %9.1f us %9.1f us\n", "a site the user allowed (50 in the file)", up, ug, ua
  worst = ba > ua ? ba : ua
  printf "\nadded for a trusted site: %.1f us at most (target 20 us: %s)\n", worst, worst <= 20 ? "met" : "missed"
}'
