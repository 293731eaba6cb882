#!/usr/bin/env bash
# What a remote reply costs the agent in memory, what of it reaches the page
# and the log, and whether the memory goes back.
#
#   at its bound: every call that reads a reply whole gets one reply exactly
#                 at the bound of that call and one a byte past it (the relays
#                 one at theirs); the peak is VmHWM over the resident set just
#                 before (the peak reset through /proc/PID/clear_refs),
#                 medians of RUNS.
#   the issue's:  a 255 MiB answer to the validation POST that is no JSON,
#                 with a length, and the pool's answer, chunked, without one.
#   out:          for the issuance cases, the size of the `detail` the page
#                 gets and of the longest line the agent logs meanwhile.
#   bursts:       4 validation answers of 255 MiB at once, 4 answers of
#                 16 MiB to a returned transaction, and 4 relayed price tables
#                 (RELAY_MIB each, default their 256 MiB bound): the idle
#                 resident set before, the peak, and the idle resident set one
#                 second after the last answer.
#
# Targets: a reply at its bound peaks at most about twice the bound above the
# idle agent; after a burst the idle resident set is back within a few MB.
#
#   BUILD_DIR=build RUNS=3 bench/replies.sh
#   AGENTS="before=/path/to/old/zavivede,after=build/zavivede" bench/replies.sh
#
# AGENTS names the agent binaries to measure (label=path, comma-separated;
# default: the one of BUILD_DIR). An agent labelled "before" is measured on
# the issue's case only: the 255 MiB validation answer once, and four of them
# at once once (it holds each some five times over: 4 GB). The services are
# one python3 process on 127.0.0.1, the signing service on the LOCAL address
# 127.0.0.1:8787 (waited for while a test holds it).
source "$(dirname "$0")/lib.sh"

RUNS=${RUNS:-3}
RELAY_MIB=${RELAY_MIB:-256}
if [[ -z ${AGENTS:-} ]]; then
  bench_build zavivede
  AGENTS="agent=$BUILD_DIR/zavivede"
fi
bench_need certutil:libnss3-tools pk12util:libnss3-tools
bench_work
# The signer of the returned transactions, copied into each agent's HOME.
signer_alias=$(bench_nss_home "$work/signer" 1)

python3 - "$RUNS" "$AGENTS" "$work" "$RELAY_MIB" "$signer_alias" <<'PY'
import http.client, http.server, json, os, shutil, socket, statistics, subprocess, sys, threading, time
sys.path.insert(0, "bench")
from lib import free_port, serve_local_signing, status_kib
from concurrent.futures import ThreadPoolExecutor

runs, work, relay_mib, signer_alias = int(sys.argv[1]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
agents = [(label, os.path.abspath(path)) for label, path in (entry.split("=", 1) for entry in sys.argv[2].split(","))]
MiB = 1 << 20
CODE = "275E78568711EBBF 11222333000181"

# What the services answer next: the case names the call that gets the large
# reply, the size its length; every other call gets a small, well-formed one.
plan = {"case": None, "size": 0}
cache = {}

def text_of(size):
    # No JSON: the reader stops at the first byte.
    return b"<html>" + b"x" * (size - 13) + b"</html>"

def json_string_of(size, head, tail):
    # JSON whose weight is one long string, the reader's worst case.
    return head + b'"' + b"x" * (size - len(head) - len(tail) - 2) + b'"' + tail

def transaction_of(size, cn=b"nobody", alias=b"none"):
    # A transaction as the signing service sends one: many small documents.
    doc = b'{"messageDigestRaw":"' + b"ab" * 32 + b'","signatureRaw":"","status":"pending"},'
    head = b'{"id":"t","action":"get-data","time":"","documents":['
    tail = (b'{"messageDigestRaw":"' + b"ab" * 32 + b'"}],"authData":{"provider":"","default_certificate":{"cn":"' +
            cn + b'","alias":"' + alias + b'"}}}')
    count = max(0, (size - len(head) - len(tail)) // len(doc))
    body = head + doc * count + tail
    return body + b" " * max(0, size - len(body))

def large(kind):
    key = (kind, plan["size"])
    if key not in cache:
        cache.clear()
        size = plan["size"]
        cache[key] = {
            "text": lambda: text_of(size),
            "retrieval": lambda: json_string_of(size, b'{"mensagem":{"status":"sucesso","data":', b"}}"),
            "lookup": lambda: json_string_of(size, b'{"total_items":0,"pad":', b"}"),
            "transaction": lambda: transaction_of(size),
        }[kind]()
    return cache[key]

class Services(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, body, chunked=False):
        self.send_response(200)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            if not chunked:
                self.wfile.write(body)
                return
            view = memoryview(body)
            for at in range(0, len(body), MiB):
                piece = view[at:at + MiB]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass  # a reply refused past its bound is not read to its end

    def body_for(self, path, request):
        case = plan["case"]
        base = f"http://127.0.0.1:{self.server.server_port}"
        if path.startswith("/reg/pool/busca-urls"):
            if case in ("pool", "pool-chunked"):
                return large("text")
            return json.dumps({"status": "success", "data": {"urls": [base + "/reg/ar"] * 2}}).encode()
        if path.startswith("/reg/ar/webservice/valida-dados-emissao"):
            if case == "validation":
                return large("text")
            # Issued, so that the step fetches the chain.
            return b'{"mensagem":{"emissao":{"status":"2"},"certificado":{}}}'
        if path.startswith("/reg/ar/webservice/recuperar-certificado"):
            return large("retrieval") if case == "retrieval" else b'{"mensagem":{"status":"falha"}}'
        if path.startswith("/sign-info"):
            if case == "sign-info":
                return large("transaction")
            if case == "sign-return":
                if b'"set-data"' in request:
                    return large("text")
                return transaction_of(0, b"Bench Signer 1", signer_alias.encode())
            return b"{}"
        if path.startswith("/biz/unidade"):
            return large("lookup") if case == "lookup" else b'{"total_items":0}'
        if "getFilteredTables" in path:
            return large("text") if case == "price-tables" else b"[]"
        if path.startswith("/biz/loja/api-checkout"):
            return large("text") if case == "checkout" else b"{}"
        return b'{"id":1}'

    def do_GET(self):
        self.answer(self.body_for(self.path, b""), chunked=plan["case"] == "pool-chunked")

    def do_POST(self):
        request = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer(self.body_for(self.path, request))

    def log_message(self, *args):
        pass

services = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Services)
threading.Thread(target=services.serve_forever, daemon=True).start()
port = services.server_port
signing = serve_local_signing(Services)

def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")

class LongestLine:
    """Drains the agent's log, noting the longest line since reset()."""

    def __init__(self, stream):
        self.stream, self.current, self.line_head, self.longest, self.head = stream, 0, b"", 0, b""
        self.lock = threading.Lock()
        threading.Thread(target=self.drain, daemon=True).start()

    def drain(self):
        while chunk := self.stream.read1(MiB):
            with self.lock:
                parts = chunk.split(b"\n")
                for i, part in enumerate(parts):
                    self.line_head += part[:max(0, 40 - len(self.line_head))]
                    self.current += len(part)
                    if self.current > self.longest:
                        self.longest, self.head = self.current, self.line_head
                    if i < len(parts) - 1:
                        self.current, self.line_head = 0, b""

    def reset(self):
        with self.lock:
            self.longest, self.head = 0, b""

def call(agent_port, method, target, body=None, keep=False):
    """The status and the answer (its length unless kept); None when the agent closed without one."""
    connection = http.client.HTTPConnection("127.0.0.1", agent_port, timeout=600)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, target, body=body, headers=headers)
        reply = connection.getresponse()
        kept, length = [], 0
        while piece := reply.read(MiB):
            length += len(piece)
            if keep:
                kept.append(piece)
        return reply.status, b"".join(kept) if keep else length
    except (http.client.RemoteDisconnected, ConnectionResetError):
        return None, 0
    finally:
        connection.close()

issue_body = json.dumps({"Username": CODE, "Password": "bench-password-1",
                         "BaseUrl": f"http://127.0.0.1:{port}/reg"}).encode()
ISSUE = ("POST", "/issue-certificate", issue_body)
SIGN = ("GET", "/run-sync-transaction/LOCAL/bench-session/t", None)
CASES = {
    # name: (what the agent is asked, the call's bound after this change, sizes)
    "pool": (ISSUE, 1 * MiB, ["at", "past"]),
    "pool-chunked": (ISSUE, 1 * MiB, [255 * MiB]),
    "validation": (ISSUE, 1 * MiB, ["at", "past", 255 * MiB]),
    "retrieval": (ISSUE, 4 * MiB, ["at", "past"]),
    "sign-info": (SIGN, 4 * MiB, ["at", "past", 16 * MiB]),
    "sign-return": (SIGN, 16 * MiB, ["at", "past"]),
    "lookup": (("POST", "/send-costumer", b'{"codigo":"A"}'), 4 * MiB, ["at", "past"]),
    "price-tables": (("GET", "/list-tabela-de-preco/", None), 256 * MiB, ["at"]),
    "checkout": (("POST", "/request-certificate", b"{}"), 256 * MiB, ["at"]),
}
ISSUE_ONLY = {"validation": [255 * MiB]}
BURSTS = [("validation", 255 * MiB), ("sign-return", 16 * MiB), ("price-tables", relay_mib * MiB)]

def size_of(bound, size):
    return {"at": bound, "past": bound + 1}.get(size, size)

def start_agent(binary):
    agent_port = free_port()
    home = os.path.join(work, f"home-{agent_port}")
    os.makedirs(os.path.join(home, "storage"))
    shutil.copytree(os.path.join(work, "signer", ".pki"), os.path.join(home, ".pki"))
    env = {"PATH": os.environ["PATH"], "HOME": home, "TMPDIR": home, "KX_VIRODI_API_PORT": str(agent_port),
           "KX_FILE_STORAGE_PATH": os.path.join(home, "storage") + "/", "KX_REGISTRATION_APP_KEY": "bench-app-key-1",
           "KX_SH_APP_FULL": f"http://127.0.0.1:{port}/biz", "KX_SH_APP": "bench", "KX_SH_ID": "bench-id",
           "KX_SH_KEY": "bench-key-0123", "KX_API_BEARER": "bench-token-0123"}
    # The log is both streams.
    agent = subprocess.Popen([binary], env=env, cwd=home, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    log = LongestLine(agent.stdout)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", agent_port)).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit(f"{binary} never listened")
            time.sleep(0.01)
    # Every kind of call once, small, so that what starts on first use has.
    plan["case"] = None
    for request in {request for (request, _, _) in CASES.values()}:
        call(agent_port, *request)
    time.sleep(1)
    return agent, agent_port, log

def measure(agent, agent_port, requests, keep=False):
    """Idle resident set before, peak, one second after (KiB), and the first answer."""
    # A chain fetched once is kept as a work file and never fetched again.
    storage = os.path.join(work, f"home-{agent_port}", "storage")
    for name in os.listdir(storage):
        os.remove(os.path.join(storage, name))
    reset_peak(agent.pid)
    before = status_kib(agent.pid, "VmRSS")
    with ThreadPoolExecutor(len(requests)) as pool:
        answers = list(pool.map(lambda request: call(agent_port, *request, keep=keep), requests))
    peak = status_kib(agent.pid, "VmHWM")
    time.sleep(1)
    return before, peak, status_kib(agent.pid, "VmRSS"), answers[0]

def detail_length(answer):
    status, body = answer
    try:
        answer = {key.lower(): value for key, value in json.loads(body).items()}
        return len(answer["detail"].encode())
    except (ValueError, KeyError, TypeError, AttributeError):
        return None

mib = lambda kib: kib / 1024
single = {}  # (label, case, size) -> (median peak over idle in KiB, detail bytes, longest log line, its start)
bursts = []
for label, binary in agents:
    agent, agent_port, log = start_agent(binary)
    plan_of = {case: ISSUE_ONLY.get(case, []) for case in CASES} if label == "before" else \
        {case: sizes for case, (_, _, sizes) in CASES.items()}
    try:
        for case, (request, bound, _) in CASES.items():
            for size in plan_of[case]:
                plan.update(case=case, size=size_of(bound, size))
                rows = []
                for _ in range(1 if label == "before" else runs):
                    log.reset()
                    rows.append(measure(agent, agent_port, [request], keep=request is ISSUE))
                detail = detail_length(rows[-1][3]) if request is ISSUE else None
                single[(label, case, size)] = (statistics.median(peak - before for before, peak, _, _ in rows),
                                               detail, log.longest, log.head)
        for case, size in BURSTS[:1] if label == "before" else BURSTS:
            plan.update(case=case, size=size)
            before, peak, after, _ = measure(agent, agent_port, [CASES[case][0]] * 4)
            bursts.append((label, f"4 x {case} {size // MiB} MiB", before, peak, after))
    finally:
        agent.terminate()
        agent.wait(10)

def size_text(bytes):
    return f"{bytes / MiB:.1f} MiB" if bytes >= MiB else f"{bytes / 1024:.1f} KiB" if bytes >= 1024 else f"{bytes} B"

print("\n| agent | call (reply) | bound now | peak over idle | peak / reply | detail | longest log line |")
print("|---|---|---|---|---|---|---|")
for (label, case, size), (peak, detail, longest, head) in single.items():
    bound = CASES[case][1]
    reply = size_of(bound, size)
    shown = size if isinstance(size, str) else size_text(size)
    print(f"| {label} | {case} ({shown}, {reply} B) | {size_text(bound)} | {mib(peak):.1f} MiB | "
          f"{peak * 1024 / reply:.2f}x | {'-' if detail is None else size_text(detail)} | "
          f"{size_text(longest)} ({head[:24].decode(errors='replace')!r}) |")

print("\n| burst | agent | idle before | peak | idle 1 s after | left behind |")
print("|---|---|---|---|---|---|")
for label, what, before, peak, after in bursts:
    print(f"| {what} | {label} | {mib(before):.1f} MiB | {mib(peak):.1f} MiB | {mib(after):.1f} MiB "
          f"| {mib(after - before):+.1f} MiB |")
services.shutdown()
signing.shutdown()
PY
