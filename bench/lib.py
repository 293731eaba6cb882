# What the benchmark scripts' python parts share. A script's python runs from
# the top of the repository (lib.sh moves there) and starts with
#
#   sys.path.insert(0, "bench"); from lib import ...
import http.server, socket, threading, time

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
