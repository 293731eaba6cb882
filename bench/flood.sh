#!/usr/bin/env bash
# What a flood of signing requests that leave does to the other families of
# routes, each agent on a fresh start:
#
#   300 GET /run-sync-transaction/LOCAL/... against a LOCAL signing service
#   that accepts and never answers; once it holds all the calls it will get
#   (the signing share of the workers, 128; all 256 in a build without
#   shares), a price table (GET /list-tabela-de-preco/...) and an issuance
#   step (POST /issue-certificate) are sent, first while the pages stay,
#   then right after every page left. Measured: seconds until each has its
#   answer (a stand-in business system and registration authority answer
#   at once), and how many of the held exchanges the agent gives up within
#   WINDOW seconds (default 10) of the pages leaving.
#
# An answer that does not come within LIMIT seconds (default 70: a build
# without a bound keeps an exchange 60 s after its page left) is "> LIMIT".
#
#   BUILD_DIR=build bench/flood.sh
#   AGENTS="old=/tmp/zavivede-old,new=build/zavivede" bench/flood.sh
#
# The hung signing service takes the LOCAL address, 127.0.0.1:8787; needs
# python3.
source "$(dirname "$0")/lib.sh"

LIMIT=${LIMIT:-70}
WINDOW=${WINDOW:-10}
bench_agents
bench_work

python3 - "$LIMIT" "$AGENTS" "$work" "$WINDOW" <<'PY'
import http.server, json, os, select, socket, sys, threading, time
sys.path.insert(0, "bench")
from lib import SilentService, listen_local_signing, start_agent, stop_agent

limit, work, window = float(sys.argv[1]), sys.argv[3], float(sys.argv[4])
agents = [(label, os.path.abspath(path)) for label, path in (entry.split("=", 1) for entry in sys.argv[2].split(","))]
PAGES, WORKERS, SIGNING = 300, 256, 128

class Quick(http.server.BaseHTTPRequestHandler):
    """The business system and the registration authority: [] at once."""
    protocol_version = "HTTP/1.1"
    def answer(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"[]")
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass

quick = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quick)
threading.Thread(target=quick.serve_forever, daemon=True).start()
quick_url = f"http://127.0.0.1:{quick.server_address[1]}"

def answered_after(port, request, t0, results, key):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(request)
    c.settimeout(max(0.1, limit - (time.perf_counter() - t0)))
    data = b""
    try:
        while chunk := c.recv(65536):
            data += chunk
    except socket.timeout:
        results[key] = None
        return
    finally:
        c.close()
    if not data.startswith(b"HTTP/1.1 "):
        raise SystemExit(f"{key}: no answer but {data[:40]!r}")
    results[key] = time.perf_counter() - t0

def others(port):
    """Seconds until a price table and an issuance step are answered, sent at once."""
    body = json.dumps({"Username": "FLOODED000000000", "Password": "bench-password", "BaseUrl": quick_url}).encode()
    requests = {
        "tables": b"GET /list-tabela-de-preco/12345678909 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        "step": b"POST /issue-certificate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                + f"Content-Length: {len(body)}\r\n\r\n".encode() + body,
    }
    results, t0 = {}, time.perf_counter()
    threads = [threading.Thread(target=answered_after, args=(port, r, t0, results, k)) for k, r in requests.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results["tables"], results["step"]

def flood(binary):
    hung = SilentService(listen_local_signing())  # the LOCAL signing service, hung
    agent, port = start_agent(binary, work, {"KX_SH_APP_FULL": quick_url, "KX_API_BEARER": "bench-token"})
    try:
        pages = []
        for i in range(PAGES):
            c = socket.create_connection(("127.0.0.1", port))
            c.sendall(f"GET /run-sync-transaction/LOCAL/bench-session-{i}/t HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            pages.append(c)
        if not hung.wait("accepted", SIGNING, 30):
            raise SystemExit(f"{binary}: only {hung.accepted} calls reached the signing service")
        hung.wait("accepted", WORKERS, 1)  # a build without shares takes them all
        held = hung.accepted
        staying = others(port)
        for c in pages:
            c.close()
        left = []
        asking = threading.Thread(target=lambda: left.extend(others(port)))
        asking.start()
        hung.wait("closed", held, window)
        given_up = hung.closed
        asking.join()
        return held, staying, left, given_up
    finally:
        stop_agent(agent)
        hung.stop()

seconds = lambda s: f"> {limit:.0f} s" if s is None else f"{s:.3f} s"
print(f"\n| agent | exchanges held | pages stay: price table / issuance step | pages left: price table / "
      f"issuance step | held exchanges given up within {window:.0f} s of the pages leaving |")
print("|---|---|---|---|---|")
for label, binary in agents:
    held, staying, left, closed = flood(binary)
    print(f"| {label} | {held} | {seconds(staying[0])} / {seconds(staying[1])} | "
          f"{seconds(left[0])} / {seconds(left[1])} | {closed} |")
PY
