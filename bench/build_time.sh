#!/usr/bin/env bash
# Time of a full `make build` from a fresh clone, for this commit and an older
# one side by side: the two are built in turn, ROUNDS times each, interleaved
# (older, this, older, this, ...), with ccache off, so that a change of the
# machine's load falls on both. Then, in the last clone of each, the time to
# rebuild after a one-line change to a handler (`make build` again).
#
#   BASELINE=<commit> bench/build_time.sh
#
# ROUNDS (default 2). HANDLER (default src/signing/signing_pages.cpp) is the
# file changed for the rebuild. Both commits are taken from this repository;
# uncommitted changes are not measured.
source "$(dirname "$0")/lib.sh"

: "${BASELINE:?set BASELINE to the commit to measure against}"
rounds=${ROUNDS:-2}
handler=${HANDLER:-src/signing/signing_pages.cpp}
repo=$PWD
current=$(git rev-parse --short HEAD)
baseline=$(git rev-parse --short "$BASELINE")

bench_work
export CCACHE_DISABLE=1
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER

# Seconds a command takes, with two decimals; its output goes to $work/log.
seconds() {
  local start=$EPOCHREALTIME
  "$@" >>"$work/log" 2>&1 || { tail -20 "$work/log" >&2; return 1; }
  echo "$EPOCHREALTIME - $start" | bc | xargs printf '%.2f\n'
}

load() { cut -d' ' -f1 /proc/loadavg; }

# A fresh clone of the commit in $work/<label>-<round>; prints the build time.
full_build() {
  local label=$1 commit=$2 round=$3 dir=$work/$1-$3
  git clone -q "$repo" "$dir" && git -C "$dir" checkout -q "$commit"
  (cd "$dir" && seconds make build)
}

printf '%-10s %-9s %5s %10s %12s\n' commit round load seconds "load after"
for ((r = 1; r <= rounds; r++)); do
  for pair in "before:$baseline" "after:$current"; do
    label=${pair%%:*} commit=${pair#*:}
    before=$(load)
    t=$(full_build "$label" "$commit" "$r")
    printf '%-10s %-9s %5s %10s %12s\n' "$commit" "$r" "$before" "$t" "$(load)"
    echo "$label $t" >>"$work/times"
    # Keep the newest clone of this commit for the rebuild below.
    [[ $r -lt $rounds ]] && rm -rf "$work/$label-$r"
  done
done
for label in before after; do
  echo "$label median: $(awk -v l=$label '$1 == l { print $2 }' "$work/times" | median) s"
done

# One line more in a handler's file: only that file is compiled again, then
# the library is archived and every program that links it is linked again.
for label in before after; do
  dir=$work/$label-$rounds
  echo "// rebuilt" >>"$dir/$handler"
  echo "$label, one-line change to $handler: $(cd "$dir" && seconds make build) s"
done
