#!/usr/bin/env bash
# Runs the fuzz targets, one after the other, each for its time budget,
# starting from its seed corpus in tests/fuzz/corpus/<target>/, and prints
# what each did:
#
#   | target | seconds | runs | runs/s | runs/CPU-s | corpus | crashes | leaks/timeouts | load |
#
# (runs/CPU-s: runs per second of the target's own CPU time, which a loaded
# machine changes less than runs per second of the clock; load: the 1-minute
# load average of the machine, sampled through the run.)
#
#   bench/fuzz.sh [--minimise] [target...]     (no target: every one built)
#
# Budgets, in seconds: FUZZ_SECONDS_<target> for one target, else
# FUZZ_SECONDS for every target, else the target's line in the table below,
# else 60. FUZZ_JOBS is not offered: one target at a time, on one core.
#
# A target names its dictionary on a line of its source,
# `// fuzz-dictionary: <name>`, and runs with tests/fuzz/dict/<name>.dict.
#
# A crash, leak or timeout leaves its input in build-fuzz/crashes/<target>/:
# add it to tests/fuzz/regressions/<target>/ with the fix, and the normal
# suite replays it from then on.
#
# --minimise: after the run, tests/fuzz/corpus/<target>/ is rewritten by
# libFuzzer's -merge=1 from the seeds and what the run found, keeping the
# inputs of at most FUZZ_SEED_BYTES (default 4096) that add coverage, so the
# committed corpus stays small; FUZZ_MERGE=set_cover_merge uses libFuzzer's
# -set_cover_merge=1 instead, which keeps fewer (about half as many here).
source "$(dirname "$0")/lib.sh"

# Targets whose budget differs from the default when FUZZ_SECONDS is unset:
# the fast ones get the time their input space needs; the socket target,
# which runs far fewer inputs a second, no more than its share.
declare -A budget=(
  [http_frame]=120
  [request]=60
  [records]=60
  [issuance]=60
  [target]=60
  [multipart]=30
)

minimise=false
if [[ ${1:-} == --minimise ]]; then
  minimise=true
  shift
fi

make -s fuzz

if (($#)); then
  programs=()
  for name in "$@"; do programs+=("build-fuzz/${name}_fuzz"); done
else
  programs=(build-fuzz/*_fuzz)
fi

seconds_for() {
  local name=$1 own="FUZZ_SECONDS_$1"
  if [[ -n ${!own:-} ]]; then
    echo "${!own}"
  elif [[ -n ${FUZZ_SECONDS:-} ]]; then
    echo "$FUZZ_SECONDS"
  else
    echo "${budget[$name]:-60}"
  fi
}

# The dictionary the target's source names, if any.
dictionary_for() {
  local source=tests/fuzz/targets/$1_fuzz.cpp dict
  dict=$(sed -n 's|^// fuzz-dictionary: *\([A-Za-z0-9_-]*\).*|\1|p' "$source" 2>/dev/null | head -n 1)
  if [[ -n $dict ]]; then
    [[ -f tests/fuzz/dict/$dict.dict ]] || { echo "$source names a missing dictionary: $dict" >&2; exit 1; }
    echo "-dict=tests/fuzz/dict/$dict.dict"
  fi
}

printf '| target | seconds | runs | runs/s | runs/CPU-s | corpus | crashes | leaks/timeouts | load |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for program in "${programs[@]}"; do
  [[ -x $program ]] || { echo "no fuzz target $program" >&2; exit 1; }
  name=$(basename "$program" _fuzz)
  seconds=$(seconds_for "$name")
  work=build-fuzz/corpus/$name
  crashes=build-fuzz/crashes/$name
  seeds=tests/fuzz/corpus/$name
  mkdir -p "$work" "$crashes" "$seeds"
  log=build-fuzz/$name.log
  dict=$(dictionary_for "$name")
  loads=build-fuzz/$name.load
  : >"$loads"
  (while sleep 10; do cut -d' ' -f1 /proc/loadavg >>"$loads"; done) &
  sampler=$!
  started=$(date +%s.%N)
  # -rss_limit_mb bounds memory; -timeout turns a hang into a finding;
  # -close_fd_mask=3 keeps the targets' own log lines out of the way (the
  # findings are still reported).
  # shellcheck disable=SC2086
  /usr/bin/time -f '%U %S' -o "build-fuzz/$name.cpu" "$program" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2048 -close_fd_mask=3 \
    $dict -artifact_prefix="$crashes/" "$work" "$seeds" >"$log" 2>&1 || true
  ended=$(date +%s.%N)
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  cut -d' ' -f1 /proc/loadavg >>"$loads"
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -n 1)
  found=$(find "$crashes" -type f \( -name 'crash-*' -o -name 'oom-*' -o -name 'deadly-*' \) | wc -l)
  stuck=$(find "$crashes" -type f \( -name 'leak-*' -o -name 'timeout-*' \) | wc -l)
  size=$(find "$work" -type f | wc -l)
  cpu=$(awk '{print $1 + $2}' "build-fuzz/$name.cpu" 2>/dev/null | tail -n 1)
  load=$(awk '{sum += $1; n++} END {if (n) printf "%.1f", sum / n}' "$loads")
  awk -v n="$name" -v s="$started" -v e="$ended" -v r="${runs:-0}" -v u="${cpu:-0}" -v c="$size" -v f="$found" \
    -v t="$stuck" -v l="$load" \
    'BEGIN {printf "| %s | %.0f | %d | %.0f | %.0f | %d | %d | %d | %s |\n", n, e - s, r, r / (e - s), (u > 0 ? r / u : 0), c, f, t, l}'

  if $minimise; then
    staged=$(mktemp -d)
    merged=$(mktemp -d)
    find "$seeds" "$work" -type f -size -"$((${FUZZ_SEED_BYTES:-4096} + 1))"c -exec cp -t "$staged" {} + 2>/dev/null || true
    if "$program" -"${FUZZ_MERGE:-merge}"=1 -close_fd_mask=3 -rss_limit_mb=2048 -timeout=20 "$merged" "$staged" >"build-fuzz/$name.merge.log" 2>&1; then
      rm -f "$seeds"/*
      cp "$merged"/* "$seeds"/ 2>/dev/null || true
      echo "  $seeds: $(find "$seeds" -type f | wc -l) inputs after the merge" >&2
    else
      echo "  $seeds: merge failed, left as it was (build-fuzz/$name.merge.log)" >&2
    fi
    rm -rf "$staged" "$merged"
  fi
done
