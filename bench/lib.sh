# What the benchmark scripts share. Every script starts with
#
#   source "$(dirname "$0")/lib.sh"
#
# which also turns on strict mode and moves to the top of the repository.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD_DIR=${BUILD_DIR:-build}

# Configures BUILD_DIR (optimised, with debug information) and builds the
# given targets quietly.
bench_build() {
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target "$@" >/dev/null
}

# Installs the Debian packages of the commands that are missing; arguments are
# "command:package" pairs.
bench_need() {
  local pair missing=()
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
  done
  ((${#missing[@]})) || return 0
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# A scratch folder in $work, removed at exit together with every process
# whose id is in bench_pids.
bench_pids=()
bench_work() {
  work=$(mktemp -d)
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
# Drops a process that has ended from bench_pids, so that its id, which the
# system may give to another process, is never signalled.
bench_forget() {
  local pid kept=()
  for pid in "${bench_pids[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  bench_pids=("${kept[@]}")
}

# A TCP port of 127.0.0.1 that is free now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}

# Waits up to five seconds for 127.0.0.1:PORT to accept a connection.
wait_port() {
  local _
  for _ in $(seq 1 500); do
    (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "port $1 never opened" >&2
  return 1
}

# Runs a command again and again, up to WAIT_SECONDS (ten) seconds, until it
# succeeds.
wait_for() {
  local _
  for _ in $(seq $((${WAIT_SECONDS:-10} * 20))); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  return 1
}

# The median of the numbers on standard input, one per line: the middle value,
# or for an even count the mean of the two middle values (the standard
# definition, as python's statistics.median).
median() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) exit 1
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.10g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# A field of /proc/PID/status in KiB (VmRSS, VmHWM, ...).
status_kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }

# User plus system CPU time of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Microseconds since the epoch.
now_us() { echo $(($(date +%s%N) / 1000)); }
