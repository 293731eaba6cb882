#!/usr/bin/env bash
# How long a signing route waits after a page has tried to hold the agent's
# workers, each scenario on a fresh agent:
#
#   departed: 300 issuance calls whose "BaseUrl" is a service that accepts and
#             never answers: the 64 of the issuance share of the workers
#             (all 256 workers in a build without shares) that it holds, then
#             the rest that wait for a worker; every caller closes, the
#             waiting ones first.
#             Measured: seconds from the closes until the service saw all its
#             connections closed by the agent (the workers freed), and until a
#             GET /list-certificates/LOCAL/<session> has its answer.
#   stalled:  256 issuance calls that announce a 10-byte body and never send
#             it (with "Expect: 100-continue", whose answer says the agent
#             has begun to read them). Measured: seconds until the same
#             signing route has its answer.
#
# A signing route that has no answer within LIMIT seconds (default 60) is
# reported as "> LIMIT".
#
#   BUILD_DIR=build bench/held_workers.sh
#   AGENTS="old=/tmp/zavivede-old,new=build/zavivede" bench/held_workers.sh
#
# AGENTS names the agent binaries to measure (label=path, comma-separated;
# default: the one of BUILD_DIR). A stand-in signing service takes the LOCAL
# address, 127.0.0.1:8787; needs python3.
source "$(dirname "$0")/lib.sh"

LIMIT=${LIMIT:-60}
bench_agents
bench_work
bench_local_signing

python3 - "$LIMIT" "$AGENTS" "$work" <<'PY'
import json, os, select, socket, sys, threading, time
sys.path.insert(0, "bench")
from lib import SilentService, start_agent, stop_agent

limit, work = float(sys.argv[1]), sys.argv[3]
agents = [(label, os.path.abspath(path)) for label, path in (entry.split("=", 1) for entry in sys.argv[2].split(","))]
# All the workers, and the issuance share of them.
WORKERS, ISSUANCE, CALLERS = 256, 64, 300

def open_call(port, head, body=b""):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(head + body)
    return c

def issuance(port, code, base_url):
    body = json.dumps({"Username": code, "Password": "bench-password", "BaseUrl": base_url}).encode()
    head = f"POST /issue-certificate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n\r\n".encode()
    return open_call(port, head, body)

def signing_answer_after(port, t0):
    """Seconds from t0 until the signing route has its whole answer; None past the limit."""
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"GET /list-certificates/LOCAL/bench-session HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    c.settimeout(max(0.1, limit - (time.perf_counter() - t0)))
    data = b""
    try:
        while chunk := c.recv(65536):
            data += chunk
    except socket.timeout:
        return None
    finally:
        c.close()
    if not data.startswith(b"HTTP/1.1 200 "):
        raise SystemExit(f"the signing route answered {data[:40]!r}")
    return time.perf_counter() - t0

def departed(binary):
    silent = SilentService()
    agent, port = start_agent(binary, work)
    try:
        base = f"http://127.0.0.1:{silent.port}"
        callers = [issuance(port, f"DEPARTED{i:08}", base) for i in range(WORKERS)]
        if not silent.wait("accepted", ISSUANCE, 30):
            raise SystemExit(f"{binary}: only {silent.accepted} calls reached the service")
        # An agent without shares takes them all; one with shares no more.
        silent.wait("accepted", WORKERS, 1)
        held = silent.accepted
        # These wait for a worker; they leave first, so that none of them is
        # still there when its turn comes.
        callers = [issuance(port, f"DEPARTED{i:08}", base) for i in range(WORKERS, CALLERS)] + callers
        t0 = time.perf_counter()
        for c in callers:
            c.close()
        freed = time.perf_counter() - t0 if silent.wait("closed", held, limit) else None
        answered = signing_answer_after(port, t0)
        return freed, answered, silent.accepted
    finally:
        stop_agent(agent)
        silent.stop()

def stalled(binary):
    agent, port = start_agent(binary, work)
    try:
        head = b"POST /issue-certificate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"
        calls = [open_call(port, head) for _ in range(WORKERS)]  # every worker's worth, though none takes one
        for c in calls:
            c.settimeout(30)
            if not c.recv(64).startswith(b"HTTP/1.1 100 Continue"):
                raise SystemExit(f"{binary}: no continue for a stalled body")
        t0 = time.perf_counter()
        answered = signing_answer_after(port, t0)
        for c in calls:
            c.close()
        return answered
    finally:
        stop_agent(agent)

seconds = lambda s: f"> {limit:.0f} s" if s is None else f"{s:.3f} s"
print(f"\n| agent | {CALLERS} departed callers: workers freed | signing route answers | "
      f"calls that reached the silent service | {WORKERS} stalled bodies: signing route answers |")
print("|---|---|---|---|---|")
for label, binary in agents:
    freed, answered, reached = departed(binary)
    after_stall = stalled(binary)
    print(f"| {label} | {seconds(freed)} | {seconds(answered)} | {reached} | {seconds(after_stall)} |")
PY
