#!/usr/bin/env bash
# What the services module defers: the agent as built (services loaded on the
# first request that needs them) against the same agent with the services
# linked in, interleaved, RUNS times each; medians.
#
#   start:      from exec to accepting connections
#   first use:  the first GET /list-certificates/LOCAL/<session> after that,
#               against a stand-in signing service on the LOCAL address
#               (127.0.0.1:8787) and an empty certificate store
#   RSS:        resident set once listening, and after that first request
#
# Needs python3 for the stand-in service and the timing. Every run is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-15}
make -s configure && cmake --build build --target zavivede zavivede_linked >/dev/null

python3 - "$RUNS" <<'PY'
import http.server, os, socket, statistics, subprocess, sys, tempfile, threading, time

runs = int(sys.argv[1])

class Sink(http.server.BaseHTTPRequestHandler):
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

sink = http.server.ThreadingHTTPServer(("127.0.0.1", 8787), Sink)
threading.Thread(target=sink.serve_forever, daemon=True).start()

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])

def get(port, path):
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := c.recv(65536):
            data += chunk
    return data.split(b" ", 2)[1]

def once(binary):
    port = free_port()
    home = tempfile.mkdtemp()
    env = {"PATH": os.environ["PATH"], "HOME": home, "KX_VIRODI_API_PORT": str(port)}
    t0 = time.perf_counter()
    agent = subprocess.Popen([binary], env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = t0 + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                if time.perf_counter() > deadline:
                    raise SystemExit(f"{binary} never listened")
                time.sleep(0.0002)
        t1 = time.perf_counter()
        rss_idle = rss_kb(agent.pid)
        status = get(port, "/list-certificates/LOCAL/bench-session")
        t2 = time.perf_counter()
        if status != b"200":
            raise SystemExit(f"{binary}: /list-certificates answered {status}")
        rss_after = rss_kb(agent.pid)
    finally:
        agent.terminate()
        agent.wait(10)
        subprocess.run(["rm", "-rf", home])
    return (t1 - t0) * 1e3, (t2 - t1) * 1e3, rss_idle, rss_after

variants = {"module (as built)": os.path.abspath("build/zavivede"),
            "services linked in": os.path.abspath("build/bench/zavivede_linked")}
results = {name: [] for name in variants}
for _ in range(runs):
    for name, binary in variants.items():
        results[name].append(once(binary))

print(f"\n| agent (median of {runs}) | start to listening | first /list-certificates | RSS listening | RSS after |")
print("|---|---|---|---|---|")
for name, rows in results.items():
    start, first, idle, after = (statistics.median(column) for column in zip(*rows))
    print(f"| {name} | {start:.1f} ms | {first:.1f} ms | {idle / 1024:.1f} MB | {after / 1024:.1f} MB |")
sink.shutdown()
PY
