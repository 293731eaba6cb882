# What the benchmark scripts' python parts share. A script's python runs from
# the top of the repository (lib.sh moves there) and starts with
#
#   sys.path.insert(0, "bench"); from lib import ...
import http.server, os, select, socket, subprocess, threading, time

# The LOCAL signing address, fixed at build time.
LOCAL_SIGNING = ("127.0.0.1", 8787)


def serve_local_signing(handler, seconds=600):
    """Serves `handler` on the LOCAL signing address, in a thread of its own.

    The tests that use the address hold it a few seconds at a time, under a
    lock of their own: it is waited for, up to `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            server = http.server.ThreadingHTTPServer(LOCAL_SIGNING, handler)
            break
        except OSError as error:
            if time.monotonic() > deadline:
                raise SystemExit(f"the LOCAL signing address {LOCAL_SIGNING[0]}:{LOCAL_SIGNING[1]} stays taken: {error}")
            time.sleep(0.5)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def listen_local_signing(seconds=120):
    """A listener on the LOCAL signing address, waited for as serve_local_signing does."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return socket.create_server(LOCAL_SIGNING, backlog=1024)
        except OSError as error:
            if time.monotonic() > deadline:
                raise SystemExit(f"the LOCAL signing address {LOCAL_SIGNING[0]}:{LOCAL_SIGNING[1]} stays taken: {error}")
            time.sleep(0.5)


class SilentService:
    """A service that accepts and reads, and never answers; it counts the
    connections accepted and closed. On a port of its own, or on `listener`."""
    def __init__(self, listener=None):
        self.listener = listener or socket.create_server(("127.0.0.1", 0), backlog=1024)
        self.port = self.listener.getsockname()[1]
        self.accepted = self.closed = 0
        self.changed = threading.Condition()
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        poller, open_ = select.poll(), {}
        poller.register(self.listener, select.POLLIN)
        while not self.stopping:
            for fd, _ in poller.poll(100):
                if fd == self.listener.fileno():
                    connection, _ = self.listener.accept()
                    open_[connection.fileno()] = connection
                    poller.register(connection, select.POLLIN)
                    with self.changed:
                        self.accepted += 1
                        self.changed.notify_all()
                    continue
                connection = open_[fd]
                try:
                    data = connection.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    poller.unregister(fd)
                    del open_[fd]
                    connection.close()
                    with self.changed:
                        self.closed += 1
                        self.changed.notify_all()
        for connection in open_.values():
            connection.close()
        self.listener.close()

    def wait(self, what, n, seconds):
        with self.changed:
            return self.changed.wait_for(lambda: getattr(self, what) >= n, seconds)

    def stop(self):
        self.stopping = True
        self.thread.join()


def free_port():
    """A TCP port of 127.0.0.1 that is free now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, key):
    """A field of /proc/PID/status in KiB (VmRSS, VmHWM, ...)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])


def rss_mib(pid):
    """The resident set of a process in MiB; NaN once it has none to show."""
    kib = status_kib(pid, "VmRSS")
    return float("nan") if kib is None else kib / 1024


def start_agent(binary, work, env=None):
    """Starts the agent `binary` on a free port with a fresh HOME (also its
    storage folder) under `work` and the variables of `env` besides, its
    output dropped; returns (process, port) once it accepts connections."""
    port = free_port()
    home = os.path.join(work, f"home-{port}")
    os.mkdir(home)
    env = {"PATH": os.environ["PATH"], "HOME": home, "KX_VIRODI_API_PORT": str(port), "KX_FILE_STORAGE_PATH": home,
           **(env or {})}
    agent = subprocess.Popen([binary], env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return agent, port
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit(f"{binary}: not listening")
            time.sleep(0.005)


def stop_agent(agent):
    """Ends an agent of start_agent at once."""
    agent.kill()
    agent.wait(10)
