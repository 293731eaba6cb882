#!/usr/bin/env bash
# How long the agent takes to quit, from SIGTERM to the process's end (the
# headless agent; SIGTERM counts as "Sair"), RUNS times each (default 11),
# medians:
#
#   idle:     nothing in flight. Target: at most 50 ms.
#   in step:  an issuance step in flight whose registration authority (a
#             stand-in here) answers 1 s after the step's call reached it;
#             SIGTERM as soon as the call is there. The agent lets the step
#             finish and then ends: the time is about 1 s, and "after the
#             answer" is what the quit took once the page had its answer.
#
#   BUILD_DIR=build RUNS=11 bench/quit.sh
#   AGENTS="old=/path/to/zavivede,new=build/zavivede" bench/quit.sh
#
# AGENTS names the agent binaries to measure (label=path, comma-separated;
# default: the one of BUILD_DIR). Every run is bounded.
source "$(dirname "$0")/lib.sh"

RUNS=${RUNS:-11}
bench_agents
bench_work

python3 - "$RUNS" "$AGENTS" "$work" <<'PY'
import http.server, json, os, socket, statistics, subprocess, sys, threading, time
sys.path.insert(0, "bench")
from lib import free_port

runs, work = int(sys.argv[1]), sys.argv[3]
agents = [(label, os.path.abspath(path)) for label, path in (entry.split("=", 1) for entry in sys.argv[2].split(","))]
STEP = 1.0

# The registration authority: every call is answered STEP seconds after it
# arrived, with a refusal that ends the step.
arrived = threading.Event()
class Registration(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.answer()
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer()
    def answer(self):
        arrived.set()
        time.sleep(STEP)
        body = b'{"error":"bench"}'
        self.send_response(400)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
registration = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Registration)
threading.Thread(target=registration.serve_forever, daemon=True).start()
base_url = f"http://127.0.0.1:{registration.server_address[1]}"

def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port)).close()
        return True
    except OSError:
        return False

def start(binary):
    port = free_port()
    home = os.path.join(work, f"home-{port}")
    os.makedirs(os.path.join(home, "storage"))
    env = {"PATH": os.environ["PATH"], "HOME": home, "KX_VIRODI_API_PORT": str(port),
           "KX_FILE_STORAGE_PATH": os.path.join(home, "storage")}
    agent = subprocess.Popen([binary], env=env, cwd=home, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    deadline = time.perf_counter() + 10
    while not accepts(port):
        if time.perf_counter() > deadline or agent.poll() is not None:
            raise SystemExit(f"{binary}: not listening")
        time.sleep(0.001)
    time.sleep(0.2)  # the login item and the menu, after the listener
    return agent, port

def finish(agent):
    out = agent.stdout.read().decode()
    if agent.returncode != 0 or "Requesting quit\nFinished quitting\n" not in out or not out.endswith("BY"):
        print(f"an unclean quit: status {agent.returncode}, output {out[-200:]!r}", file=sys.stderr)

def idle_once(binary):
    agent, _ = start(binary)
    t0 = time.perf_counter()
    agent.terminate()
    agent.wait(30)
    took = time.perf_counter() - t0
    finish(agent)
    return took * 1e3

def step_once(binary, n):
    agent, port = start(binary)
    arrived.clear()
    body = json.dumps({"Username": f"QUITBENCH{n:07d}", "Password": "bench", "BaseUrl": base_url}).encode()
    page = socket.create_connection(("127.0.0.1", port))
    page.sendall(b"POST /issue-certificate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    if not arrived.wait(10):
        raise SystemExit("the step never reached the registration authority")
    t0 = time.perf_counter()
    agent.terminate()
    answer = b""
    while chunk := page.recv(65536):
        answer += chunk
    answered = time.perf_counter()
    agent.wait(30)
    ended = time.perf_counter()
    page.close()
    finish(agent)
    # An agent that cuts the step leaves the page without an answer.
    return (ended - t0) * 1e3, (ended - answered) * 1e3 if answer.startswith(b"HTTP/1.1 ") else None

results = {label: {"idle": [], "step": [], "after": []} for label, _ in agents}
for n in range(runs):
    for label, binary in agents:
        results[label]["idle"].append(idle_once(binary))
        took, after = step_once(binary, n)
        results[label]["step"].append(took)
        if after is not None:
            results[label]["after"].append(after)

print(f"\n| median of {runs} | SIGTERM to exit, idle | SIGTERM to exit, 1 s step in flight | after the page's answer |")
print("|---|---|---|---|")
for label, r in results.items():
    m = {k: statistics.median(v) for k, v in r.items() if v}
    after = f"{m['after']:.1f} ms" if "after" in m else "no answer"
    answered = f" ({len(r['after'])} of {runs} answered)" if len(r["after"]) < runs else ""
    print(f"| {label} | {m['idle']:.1f} ms | {m['step']:.1f} ms | {after}{answered} |")
PY
