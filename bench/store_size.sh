#!/usr/bin/env bash
# Publication and a one-digest transaction through the running agent against a
# stand-in signing service, with 2, 100, 500 and 2000 P-256 identities in the
# user's NSS database; the resident memory of the agent and of the helper
# process that holds its store; and the agent's start to listening with and
# without a registered token module.
#
#   bench/store_size.sh                            (BUILD_DIR=build)
#   BASELINE=/path/to/older/zavivede bench/store_size.sh   # the same, side by side
#   SIZES="2 500" REPS=9 KEEP=/tmp/homes AGENT=/path/to/zavivede bench/store_size.sh
#
# For every size, each agent (the build's, and BASELINE's when given) serves
# its own copy of one database. Cases are interleaved and REPS (9) times
# repeated; the table shows medians of wall time:
#   publication (unchanged)  GET /list-certificates with nothing changed since
#                            the last call;
#   publication (changed)    the first one after an identity was added with
#                            certutil;
#   transaction              GET /run-sync-transaction for one SHA-256 digest
#                            with the first identity made.
#   resident memory          VmRSS of the agent and of its store's helper
#                            (zavivede-store; none for an agent without one)
#                            once the repetitions are done.
# Targets: a transaction with 500 identities at most 1.3x the one with 2; an
# unchanged publication at most 0.05 ms per identity beyond its fixed cost;
# a publication after a change no slower than BASELINE's; the start to
# listening with one registered token module at most 5 ms slower than without.
# The databases take minutes to make (certutil -S per identity): KEEP names a
# folder where they are kept between runs. The LOCAL address 127.0.0.1:8787 is
# waited for while a test holds it; run the script under the tests' lock
# (flock /tmp/zv-local-address.lock bench/store_size.sh) so that no test
# starts on it meanwhile.
source "$(dirname "$0")/lib.sh"

REPS=${REPS:-9}
SIZES=${SIZES:-2 100 500 2000}

# AGENT: an agent built already; unset, the one of BUILD_DIR, built now.
if [[ -z ${AGENT:-} ]]; then
  bench_build zavivede
  AGENT=$BUILD_DIR/zavivede
fi
bench_work
homes=${KEEP:-$work/homes}
mkdir -p "$homes"

# A database of `count` P-256 identities "Bench EC 1".."Bench EC <count>".
make_home() {
  local home=$1 count=$2 db="$1/.pki/nssdb" i
  [[ -e $home/complete ]] && return 0
  rm -rf "$home"
  mkdir -p "$db"
  certutil -N -d "sql:$db" --empty-password
  head -c 2048 /dev/urandom >"$home/noise"
  for ((i = 1; i <= count; i++)); do
    NSS_SDB_USE_CACHE=no certutil -S -d "sql:$db" -n "bench-$i" -s "O=zavivede bench,CN=Bench EC $i" -x \
      -t "u,u,u" -k ec -q nistp256 -z "$home/noise" -v 12 -m $((1000 + i)) >/dev/null 2>&1
  done
  touch "$home/complete"
}

for size in $SIZES; do
  echo "Database of $size identities..." >&2
  make_home "$homes/h$size" "$size"
done

agents="now=$(realpath "$AGENT")"
[[ -n ${BASELINE:-} ]] && agents="$agents,before=$(realpath "$BASELINE")"

python3 - "$work" "$homes" "$REPS" "$agents" $SIZES <<'PY'
import http.client, http.server, json, os, random, shutil, socket, statistics, subprocess, sys, threading, time
sys.path.insert(0, "bench")
from lib import serve_local_signing, free_port, status_kib

work, homes, reps, agents = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
sizes = [int(s) for s in sys.argv[5:]]
agents = [tuple(a.split("=", 1)) for a in agents.split(",")]

# The identity the transaction names, set before every transaction.
chosen = {"cn": "", "alias": ""}

class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes: with Nagle's algorithm the second
    # waits for the agent's delayed acknowledgement, 40 ms a call.
    disable_nagle_algorithm = True
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        reply = b"{}"
        if self.path == "/sign-info" and b'"get-data"' in body:
            reply = json.dumps({"documents": [{"messageDigestRaw": "ab" * 32, "status": "s"}],
                                "authData": {"default_certificate": chosen}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass

serve_local_signing(Service, seconds=120)

def get(port, path):
    start = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("GET", path)
    r = c.getresponse()
    r.read()
    c.close()
    if r.status != 200:
        raise SystemExit(f"{path}: {r.status}")
    return (time.perf_counter() - start) * 1000

def wait_listening(port, deadline=20):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.0005)
    return False

def start(binary, home, env_extra=None):
    port = free_port()
    env = {"PATH": os.environ["PATH"], "HOME": home, "KX_VIRODI_API_PORT": str(port)}
    env.update(env_extra or {})
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL)
    if not wait_listening(port):
        p.kill()
        raise SystemExit(f"{binary} never listened")
    return p, port

def helper_of(pid):
    """The store's helper the agent started, if any: its child named zavivede-store."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.find("(") + 1:stat.rfind(")")]
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        if ppid == pid and name == "zavivede-store":
            return int(entry)
    return None

memory = []

def last_identity(db):
    out = subprocess.run(["certutil", "-L", "-d", "sql:" + db, "-n", "bench-1", "-a"],
                         capture_output=True, text=True, check=True).stdout
    der = subprocess.run(["openssl", "x509", "-outform", "DER"], input=out.encode(), capture_output=True,
                         check=True).stdout
    import hashlib
    return {"cn": "Bench EC 1", "alias": hashlib.sha256(der).hexdigest()}

# certutil reads its noise file to the end: a file, not /dev/urandom.
noise = os.path.join(work, "noise")
with open(noise, "wb") as f:
    f.write(os.urandom(2048))

rows = []
for size in sizes:
    results = {}
    running = []
    for label, binary in agents:
        home = os.path.join(work, f"{label}-{size}")
        shutil.rmtree(home, ignore_errors=True)
        shutil.copytree(os.path.join(homes, f"h{size}"), home, ignore=shutil.ignore_patterns("complete", "noise"))
        p, port = start(binary, home)
        running.append((label, p, port, home))
        results[label] = {"unchanged": [], "changed": [], "transaction": []}
    chosen.update(last_identity(os.path.join(running[0][3], ".pki", "nssdb")))
    # Warm: NSS opened, the store read once.
    for label, p, port, home in running:
        get(port, "/list-certificates/LOCAL/bench")
        get(port, "/run-sync-transaction/LOCAL/bench/t")
    serial = 0
    for rep in range(reps):
        order = list(running)
        random.shuffle(order)
        for label, p, port, home in order:
            results[label]["unchanged"].append(get(port, "/list-certificates/LOCAL/bench"))
            results[label]["transaction"].append(get(port, "/run-sync-transaction/LOCAL/bench/t"))
            serial += 1
            db = os.path.join(home, ".pki", "nssdb")
            subprocess.run(["certutil", "-S", "-d", "sql:" + db, "-n", f"added-{serial}", "-s", f"CN=Added {serial}",
                            "-x", "-t", "u,u,u", "-k", "ec", "-q", "nistp256", "-z", noise, "-v", "12",
                            "-m", str(900000 + serial)], capture_output=True, check=True,
                           env={**os.environ, "NSS_SDB_USE_CACHE": "no"})
            results[label]["changed"].append(get(port, "/list-certificates/LOCAL/bench"))
    for label, p, port, home in running:
        helper = helper_of(p.pid)
        memory.append((size, label, status_kib(p.pid, "VmRSS"), status_kib(helper, "VmRSS") if helper else None))
        p.terminate()
        p.wait()
        r = results[label]
        rows.append((size, label, statistics.median(r["unchanged"]), statistics.median(r["changed"]),
                     statistics.median(r["transaction"])))
        print(f"{size} identities, {label}: publication {rows[-1][2]:.1f} ms unchanged, {rows[-1][3]:.1f} ms changed; "
              f"transaction {rows[-1][4]:.1f} ms", file=sys.stderr, flush=True)

print(f"\n{'identities':>10} {'agent':>7} {'publication (unchanged)':>24} {'publication (changed)':>22} {'transaction':>12}")
for size, label, unchanged, changed, transaction in rows:
    print(f"{size:>10} {label:>7} {unchanged:>21.1f} ms {changed:>19.1f} ms {transaction:>9.1f} ms")

print(f"\n{'identities':>10} {'agent':>7} {'agent RSS':>12} {'helper RSS':>12}")
for size, label, agent_rss, helper_rss in memory:
    helper_text = f"{helper_rss / 1024:>9.1f} MiB" if helper_rss is not None else f"{'none':>12}"
    print(f"{size:>10} {label:>7} {agent_rss / 1024:>8.1f} MiB {helper_text}")

def value(size, label, column):
    for row in rows:
        if row[0] == size and row[1] == label:
            return row[column]
now = agents[0][0]
if 2 in sizes and 500 in sizes:
    ratio = value(500, now, 4) / value(2, now, 4)
    print(f"\ntransaction, 500 / 2 identities: {ratio:.2f}x (target 1.3x: {'met' if ratio <= 1.3 else 'missed'})")
    per = (value(500, now, 2) - value(2, now, 2)) / 498
    print(f"unchanged publication beyond its fixed cost: {per:.3f} ms per identity (target 0.05: {'met' if per <= 0.05 else 'missed'})")
# Against BASELINE, same run: what the agent's changes cost a transaction
# and a publication (with the store in a helper of its own: target 1.2x for
# a one-digest transaction).
if len(agents) > 1:
    before = agents[1][0]
    print()
    for size in sizes:
        t = value(size, now, 4) / value(size, before, 4)
        u = value(size, now, 2) / value(size, before, 2)
        c = value(size, now, 3) / value(size, before, 3)
        print(f"{size} identities, {now} / {before}: transaction {t:.2f}x (target 1.2x: {'met' if t <= 1.2 else 'missed'}), "
              f"publication {u:.2f}x unchanged, {c:.2f}x changed")

# Start to listening, with and without a registered token module.
conf_dir = os.path.join(work, "softhsm")
os.makedirs(os.path.join(conf_dir, "tokens"), exist_ok=True)
conf = os.path.join(conf_dir, "softhsm2.conf")
open(conf, "w").write(f"directories.tokendir = {conf_dir}/tokens\nobjectstore.backend = file\nlog.level = ERROR\n")
env = {**os.environ, "SOFTHSM2_CONF": conf}
subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "bench", "--pin", "1234", "--so-pin", "5678"],
               env=env, capture_output=True, check=True)
starts = {}
for kind in ("without", "with"):
    home = os.path.join(work, f"start-{kind}")
    shutil.copytree(os.path.join(homes, f"h{sizes[0]}"), home, ignore=shutil.ignore_patterns("complete", "noise"))
    if kind == "with":
        subprocess.run(["modutil", "-dbdir", "sql:" + os.path.join(home, ".pki", "nssdb"), "-add", "SoftHSM",
                        "-libfile", "/usr/lib/softhsm/libsofthsm2.so", "-force"], env=env, capture_output=True,
                       check=True)
    starts[kind] = home
times = {(label, kind): [] for label, _ in agents for kind in starts}
for rep in range(max(reps, 15)):
    cases = [(label, binary, kind) for label, binary in agents for kind in starts]
    random.shuffle(cases)
    for label, binary, kind in cases:
        port = free_port()
        envs = {"PATH": os.environ["PATH"], "HOME": starts[kind], "KX_VIRODI_API_PORT": str(port), "SOFTHSM2_CONF": conf}
        begin = time.perf_counter()
        p = subprocess.Popen([binary], env=envs, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL)
        if not wait_listening(port):
            raise SystemExit("never listened")
        times[(label, kind)].append((time.perf_counter() - begin) * 1000)
        p.terminate()
        p.wait()
print(f"\n{'agent':>7} {'start to listening, no module':>30} {'with a registered token module':>31}")
for label, _ in agents:
    a = statistics.median(times[(label, 'without')])
    b = statistics.median(times[(label, 'with')])
    print(f"{label:>7} {a:>27.1f} ms {b:>28.1f} ms")
PY
