#!/usr/bin/env bash
# Runs every fuzz target for FUZZ_SECONDS (default 60) each, starting from its
# seed corpus in tests/fuzz/corpus/<target>/, and prints executions, speed and
# what was found. A crash leaves its input in build-fuzz/crashes/<target>/: add it
# to tests/fuzz/regressions/<target>/ with the fix, and the normal suite
# replays it from then on.
source "$(dirname "$0")/lib.sh"

# Not SECONDS: bash keeps its own clock in that name.
SECONDS_EACH=${FUZZ_SECONDS:-60}
make -s fuzz

printf '| target | seconds | executions | per second | corpus | crashes |\n|---|---|---|---|---|---|\n'
for program in build-fuzz/*_fuzz; do
  name=$(basename "$program" _fuzz)
  work=build-fuzz/corpus/$name
  crashes=build-fuzz/crashes/$name
  mkdir -p "$work" "$crashes"
  log=build-fuzz/$name.log
  # -rss_limit_mb bounds memory; -timeout turns a hang into a finding.
  "$program" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$crashes/" "$work" "tests/fuzz/corpus/$name" >"$log" 2>&1 || true
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -n 1)
  found=$(find "$crashes" -type f | wc -l)
  size=$(find "$work" -type f | wc -l)
  awk -v n="$name" -v s="$SECONDS_EACH" -v r="${runs:-0}" -v c="$size" -v f="$found" \
    'BEGIN {printf "| %s | %d | %d | %.0f | %d | %d |\n", n, s, r, r / s, c, f}'
done
