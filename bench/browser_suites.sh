#!/usr/bin/env bash
# Wall time of the three engines' page suites as `make test` runs them: the
# pages on 127.0.0.1 (BrowserPagesOnTheLocalAddress.*), the public HTTPS
# pages (*/PublicPageOnTheLocalAddress.*) and the untrusted site's attacks
# (*/BrowserConsentOnTheLocalAddress.*), each browser in turn under the
# "browser" lock. Target: at most 60 s together on 2 cores beside the rest of
# `ctest -j2`.
#
#   bench/browser_suites.sh       (BUILD_DIR=build, RUNS=1, BESIDE=1)
#
# With BESIDE=1 the whole suite runs with -j2 and the browser tests' share is
# read from ctest's own times; with BESIDE=0 only the browser tests run. Each
# run prints every browser test's time, their sum (the browsers take turns,
# so the sum is their wall time) and how many did not pass; RUNS repeats it.
source "$(dirname "$0")/lib.sh"

bench_build all
bench_work

pattern='BrowserPagesOnTheLocalAddress|PublicPageOnTheLocalAddress|BrowserConsentOnTheLocalAddress'
failed_total=0
for ((run = 1; run <= ${RUNS:-1}; run++)); do
  log="$work/run$run.log"
  start=$(date +%s.%N)
  if [[ ${BESIDE:-1} == 1 ]]; then
    ctest --test-dir "$BUILD_DIR" -j2 >"$log" 2>&1 || true
  else
    ctest --test-dir "$BUILD_DIR" -j2 -R "$pattern" >"$log" 2>&1 || true
  fi
  end=$(date +%s.%N)
  # Lines such as "12/340 Test #77: name ....   Passed   9.81 sec".
  grep -E "Test +#[0-9]+: .*($pattern)" "$log" | awk -v run="$run" -v whole="$(echo "$end - $start" | bc)" '
    { name = $4; status = $(NF - 2); seconds = $(NF - 1); sum += seconds
      if (status != "Passed") failed++
      printf "run %d  %-100s %-8s %7.2f s\n", run, name, status, seconds }
    END { printf "run %d  browser tests: %.1f s of %.1f s of ctest, %d not passed\n\n", run, sum, whole, failed
          exit failed > 0 }' || failed_total=$((failed_total + 1))
done
echo "runs with a browser test that did not pass: $failed_total of ${RUNS:-1}"
