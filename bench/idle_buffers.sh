#!/usr/bin/env bash
# What many connections that each sent a body cost the agent once answered:
# CONNECTIONS (default 4000) keep-alive connections each send GET /ping with
# a body of 64 KiB - 1 (the most that route reads and drops) and read the
# answer. Measured, on a fresh agent each: its resident set idle, while all
# the connections stay open, and SETTLE seconds (default 15) after they all
# closed.
#
#   BUILD_DIR=build bench/idle_buffers.sh
#   AGENTS="old=/work/before/zavivede,new=build/zavivede" bench/idle_buffers.sh
#
# Needs python3; raises the open-file limit to what the connections need.
source "$(dirname "$0")/lib.sh"

CONNECTIONS=${CONNECTIONS:-4000}
SETTLE=${SETTLE:-15}
bench_agents
bench_work
ulimit -n "$(ulimit -Hn)"

python3 - "$CONNECTIONS" "$SETTLE" "$AGENTS" "$work" <<'PY'
import os, selectors, socket, sys, time
sys.path.insert(0, "bench")
from lib import rss_mib, start_agent, stop_agent

count, settle, work = int(sys.argv[1]), float(sys.argv[2]), sys.argv[4]
agents = [(label, os.path.abspath(path)) for label, path in (e.split("=", 1) for e in sys.argv[3].split(","))]
BODY = b"x" * (64 * 1024 - 1)
REQUEST = b"GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY

def load(port):
    """Every connection sends its request; returns them once all are answered."""
    sel = selectors.DefaultSelector()
    conns, answered = [], 0
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", port))
        c.setblocking(False)
        conns.append(c)
        sel.register(c, selectors.EVENT_WRITE, [memoryview(REQUEST), b""])
    deadline = time.monotonic() + 120
    while answered < count and time.monotonic() < deadline:
        for key, events in sel.select(1):
            c, state = key.fileobj, key.data
            if events & selectors.EVENT_WRITE:
                try:
                    n = c.send(state[0])
                except BlockingIOError:
                    continue
                state[0] = state[0][n:]
                if not state[0]:
                    sel.modify(c, selectors.EVENT_READ, state)
            else:
                data = c.recv(65536)
                state[1] += data
                if not data or b"\r\n\r\n" in state[1]:
                    answered += 1
                    sel.unregister(c)
    if answered < count:
        raise SystemExit(f"only {answered} of {count} answered")
    return conns

print(f"\n| agent | idle | {count} connections open, answered | {settle:.0f} s after they closed |")
print("|---|---|---|---|")
for label, binary in agents:
    agent, port = start_agent(binary, work)
    try:
        time.sleep(0.5)
        idle = rss_mib(agent.pid)
        conns = load(port)
        time.sleep(1)
        during = rss_mib(agent.pid)
        for c in conns:
            c.close()
        time.sleep(settle)
        after = rss_mib(agent.pid)
        print(f"| {label} | {idle:.0f} MiB | {during:.0f} MiB | {after:.0f} MiB |", flush=True)
    finally:
        stop_agent(agent)
PY
