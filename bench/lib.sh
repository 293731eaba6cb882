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

# The agent binaries a script measures: AGENTS, "label=path,..."; unset, the
# agent of BUILD_DIR, built now.
bench_agents() {
  if [[ -z ${AGENTS:-} ]]; then
    bench_build zavivede
    AGENTS="agent=$BUILD_DIR/zavivede"
  fi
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
  # A script ended by a signal (timeout, Ctrl-C) cleans up as well.
  trap 'exit 130' INT
  trap 'exit 143' TERM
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

# A stand-in signing service on the LOCAL address, 127.0.0.1:8787, that
# answers every POST with {} at once, until the script ends; needs bench_work.
# The address is fixed at build time and the tests that use it hold it for a
# few seconds at a time, so this waits up to two minutes for it.
bench_local_signing() {
  local ready=$work/signing.ready pid
  python3 - "$ready" <<'PY' &
import http.server, sys, threading
sys.path.insert(0, "bench")
from lib import serve_local_signing

class SigningService(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

service = serve_local_signing(SigningService, seconds=120)
open(sys.argv[1], "w").close()
threading.Event().wait()  # serves in its own thread until the script ends
PY
  pid=$!
  bench_pids+=("$pid")
  until [[ -e $ready ]]; do
    kill -0 "$pid" 2>/dev/null || { echo "the stand-in signing service did not start" >&2; return 1; }
    sleep 0.05
  done
}

# A private session bus for the script's agents, until the script ends;
# needs bench_work. Sets `address` to it. The argument is more of the bus
# configuration, its <limit>s; empty, dbus-daemon's own limits hold.
bench_session_bus() {
  cat >"$work/bus.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  $1
</busconfig>
XML
  dbus-daemon --config-file="$work/bus.conf" --fork --print-pid=3 3>"$work/bus.pid" 2>/dev/null </dev/null
  bench_pids+=("$(cat "$work/bus.pid")")
  # shellcheck disable=SC2034 # read by the script that sourced this file
  address=unix:path=$work/bus
}

# A display of the script's own (Xvfb, WIDTHxHEIGHT), until the script ends;
# needs bench_work. Exports DISPLAY.
bench_display() {
  local display=99
  while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 "${1}x${2}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  bench_pids+=($!)
  export DISPLAY=:$display
  wait_for xdpyinfo >/dev/null 2>&1
}

# A desktop's session bus (the standard session configuration, so that what a
# desktop's programs ask for is started on demand), until the script ends;
# needs bench_work. Exports DBUS_SESSION_BUS_ADDRESS. What the bus starts ends
# with it; the accessibility bus, which GTK would have it start (with
# at-spi-bus-launcher and a dbus-daemon of its own), is not asked for.
bench_desktop_bus() {
  export NO_AT_BRIDGE=1 GTK_A11Y=none
  dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/bus.address" 4>"$work/bus.pid"
  bench_pids+=("$(cat "$work/bus.pid")")
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
}

# Whether the agent on 127.0.0.1:PORT answers GET /ping with 200.
pings() { [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/ping") == 200 ]]; }

# Gives the HOME `home` an NSS database ($home/.pki/nssdb) holding `count`
# RSA-2048 identities "Bench Signer 1" to "Bench Signer <count>", imported the
# way a browser's certificate manager does it, and prints the alias of each
# (the SHA-256 of its certificate's DER, in hex), one a line.
bench_nss_home() {
  local home=$1 count=$2
  local db="$home/.pki/nssdb" tmp="$home/import"
  mkdir -p "$db" "$tmp"
  certutil -N -d "sql:$db" --empty-password
  head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$tmp/pw"
  for ((i = 1; i <= count; i++)); do
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/O=zavivede bench/CN=Bench Signer $i" \
      -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
    openssl pkcs12 -export -inkey "$tmp/key.pem" -in "$tmp/cert.pem" -name "bench-$i" \
      -passout "file:$tmp/pw" -out "$tmp/id.p12"
    pk12util -i "$tmp/id.p12" -d "sql:$db" -w "$tmp/pw" -K "" >/dev/null
    openssl x509 -in "$tmp/cert.pem" -outform DER | sha256sum | cut -d' ' -f1
  done
  rm -rf "$tmp"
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

# Runs a benchmark program of BUILD_DIR/bench with REPETITIONS (5) runs of at
# least 2 s each, its aggregates into $work/bench.csv; its report, when it
# fails, on standard error.
bench_aggregates() {
  "$BUILD_DIR/bench/$1" --benchmark_repetitions="${REPETITIONS:-5}" --benchmark_min_time=2 \
    --benchmark_report_aggregates_only=true --benchmark_out="$work/bench.csv" --benchmark_out_format=csv \
    2>"$work/bench.txt" || {
    cat "$work/bench.txt" >&2
    exit 1
  }
}

# A column of a benchmark's median row in $work/bench.csv, by the column's name.
bench_median() {
  awk -F, -v name="\"$1_median\"" -v column="$2" '
    /^name,/ { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); if ($i == column) at = i } next }
    $1 == name && at { print $at }' "$work/bench.csv"
}
