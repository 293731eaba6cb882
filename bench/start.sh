#!/usr/bin/env bash
# Start-up and memory of the agent, side by side with nginx (one master and
# one worker) started the same way on the same machine; interleaved, RUNS
# times each (default 15), medians.
#
#   start:      from exec to the port accepting connections
#   RSS:        resident set once listening and settled (nginx: master and
#               worker added up)
#   first use:  the agent's first GET /list-certificates/LOCAL/<session>,
#               against a stand-in signing service on the LOCAL address
#               (127.0.0.1:8787) and an empty certificate store: its time and
#               the resident set after it
#
# Targets: start at most 2x nginx's; RSS while listening at most 1.5x nginx's;
# at most 20 MB after the first signing request.
#
#   BUILD_DIR=build RUNS=15 bench/start.sh
#   AGENTS="old=/path/to/zavivede,new=build/zavivede" bench/start.sh
#
# AGENTS names the agent binaries to measure (label=path, comma-separated;
# default: the one of BUILD_DIR). Needs nginx and python3 (nginx is installed
# here if missing). Every run is bounded.
source "$(dirname "$0")/lib.sh"

RUNS=${RUNS:-15}
bench_need nginx:nginx-light
bench_agents
bench_work
bench_local_signing

python3 - "$RUNS" "$AGENTS" "$work" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time
sys.path.insert(0, "bench")
from lib import free_port, status_kib

runs, work = int(sys.argv[1]), sys.argv[3]
agents = [(label, os.path.abspath(path)) for label, path in (entry.split("=", 1) for entry in sys.argv[2].split(","))]

def rss_kib(pid):
    return status_kib(pid, "VmRSS")

def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(child) for child in f.read().split()]

def wait_until(test, what, seconds=10):
    deadline = time.perf_counter() + seconds
    while not test():
        if time.perf_counter() > deadline:
            raise SystemExit(f"{what}: not within {seconds} s")
        time.sleep(0.0002)

def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port)).close()
        return True
    except OSError:
        return False

def status_of(port, path):
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := c.recv(65536):
            data += chunk
    return data.split(b" ", 2)[1]

def stop(process):
    process.terminate()
    process.wait(10)

SETTLE = 0.3  # start-up work after the listener (the login item, nginx's worker)

def agent_once(binary):
    port = free_port()
    home = os.path.join(work, f"home-{port}")
    os.mkdir(home)
    env = {"PATH": os.environ["PATH"], "HOME": home, "KX_VIRODI_API_PORT": str(port)}
    t0 = time.perf_counter()
    agent = subprocess.Popen([binary], env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: accepts(port), f"{binary} listening")
        listening = time.perf_counter() - t0
        time.sleep(SETTLE)
        idle = rss_kib(agent.pid)
        t1 = time.perf_counter()
        status = status_of(port, "/list-certificates/LOCAL/bench-session")
        first = time.perf_counter() - t1
        if status != b"200":
            raise SystemExit(f"{binary}: /list-certificates answered {status}")
        after = rss_kib(agent.pid)
    finally:
        stop(agent)
        subprocess.run(["rm", "-rf", home])
    return listening * 1e3, idle, first * 1e3, after

def nginx_once():
    port = free_port()
    config = os.path.join(work, "nginx.conf")
    with open(config, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
master_process on;
pid {work}/nginx.pid;
error_log {work}/nginx.err;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {work};
  proxy_temp_path {work};
  fastcgi_temp_path {work};
  uwsgi_temp_path {work};
  scgi_temp_path {work};
  server {{
    listen 127.0.0.1:{port};
    location = / {{ return 200 "nginx\\n"; }}
  }}
}}
""")
    t0 = time.perf_counter()
    nginx = subprocess.Popen(["nginx", "-c", config, "-p", work, "-e", f"{work}/nginx.err"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: accepts(port), "nginx listening")
        listening = time.perf_counter() - t0
        wait_until(lambda: children(nginx.pid), "nginx's worker")
        time.sleep(SETTLE)
        workers = children(nginx.pid)
        if len(workers) != 1 or status_of(port, "/") != b"200":
            raise SystemExit(f"nginx: {len(workers)} workers")
        rss = rss_kib(nginx.pid) + rss_kib(workers[0])
    finally:
        stop(nginx)
    return listening * 1e3, rss

results = {label: [] for label, _ in agents}
nginx = []
for _ in range(runs):
    nginx.append(nginx_once())
    for label, binary in agents:
        results[label].append(agent_once(binary))

mib = lambda kib: kib / 1024
n_start, n_rss = (statistics.median(column) for column in zip(*nginx))
print(f"\n| median of {runs} | start to listening | RSS listening | first /list-certificates | RSS after it |")
print("|---|---|---|---|---|")
print(f"| nginx (master + 1 worker) | {n_start:.1f} ms | {mib(n_rss):.1f} MiB | | |")
for label, rows in results.items():
    start, idle, first, after = (statistics.median(column) for column in zip(*rows))
    print(f"| {label} | {start:.1f} ms | {mib(idle):.1f} MiB | {first:.1f} ms | {mib(after):.1f} MiB |")

print("\n| agent | start / nginx (<= 2x) | RSS listening / nginx (<= 1.5x) | RSS after first use (<= 20 MB) |")
print("|---|---|---|---|")
verdict = lambda ok: "met" if ok else "MISSED"
for label, rows in results.items():
    start, idle, _, after = (statistics.median(column) for column in zip(*rows))
    print(f"| {label} | {start / n_start:.2f}x {verdict(start <= 2 * n_start)} "
          f"| {idle / n_rss:.2f}x {verdict(idle <= 1.5 * n_rss)} "
          f"| {after * 1024 / 1e6:.1f} MB {verdict(after * 1024 <= 20e6)} |")
PY
