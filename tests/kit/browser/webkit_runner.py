#!/usr/bin/python3
"""Loads one page in WebKitGTK (Safari's engine) and keeps it open until it is
ended: the test that starts it waits on what the page posts to its site.

    webkit_runner.py URL [--trust-ca PEM] [--loopback-host NAME]... [--setting NAME=VALUE]...

The display is the X server in DISPLAY (the test's own Xvfb). The network
session is ephemeral, so nothing of another run is kept. Requests to
127.0.0.1 and localhost go straight out; every other one goes to a proxy in
this process that takes those for a --loopback-host name to the same port of
127.0.0.1 and refuses the rest, so WebKit never looks a name up and no request
leaves the machine. With --trust-ca, a server certificate the system does not
trust is accepted only when it chains to that authority and is valid for the
host that presented it. Each --setting sets a WebKitSettings property.
"""

import socket
import sys
import threading

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("WebKit", "6.0")
from gi.repository import Gio, GLib, Gtk, WebKit  # noqa: E402


def say(text):
    print("webkit_runner: " + text, file=sys.stderr, flush=True)


def parse(argv):
    url, ca, settings, names = None, None, [], set()
    args = iter(argv)
    for arg in args:
        if arg == "--trust-ca":
            ca = next(args)
        elif arg == "--loopback-host":
            names.add(next(args).lower())
        elif arg == "--setting":
            name, _, value = next(args).partition("=")
            settings.append((name, value))
        elif url is None:
            url = arg
        else:
            raise SystemExit("webkit_runner: unexpected argument " + arg)
    if url is None:
        raise SystemExit(__doc__)
    return url, ca, settings, names


def relay(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for end in (sink, source):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve_proxy_client(client, names):
    """One proxy connection: a CONNECT tunnel, or one plain request (sent on
    with "Connection: close", since the next one on this connection may be
    for another host)."""
    with client:
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(65536)
            if not data or len(head) > 65536:
                return
            head += data
        head, _, rest = head.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = (lines[0].split(" ") + ["", ""])[:3]
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            path = None
        else:
            parsed = GLib.Uri.parse(target, GLib.UriFlags.NONE) if "://" in target else None
            if parsed is None or parsed.get_scheme() != "http":
                return client.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            host, port = parsed.get_host(), parsed.get_port() if parsed.get_port() > 0 else 80
            path = parsed.get_path() or "/"
            if parsed.get_query():
                path += "?" + parsed.get_query()
        host = host.strip("[]").lower()
        if host not in names:
            say("refused a request for " + target)
            return client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)))
        except (OSError, ValueError):
            return client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        with upstream:
            if path is None:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            else:
                kept = [line for line in lines[1:]
                        if line.split(":")[0].strip().lower() not in ("connection", "proxy-connection", "keep-alive")]
                request = "\r\n".join([" ".join([method, path, version])] + kept + ["Connection: close", "", ""])
                upstream.sendall(request.encode("latin-1"))
            if rest:
                upstream.sendall(rest)
            back = threading.Thread(target=relay, args=(upstream, client), daemon=True)
            back.start()
            relay(client, upstream)
            back.join()


def start_proxy(names):
    """The proxy every request but those to 127.0.0.1 and localhost goes to."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def accept():
        while True:
            client, _ = listener.accept()
            threading.Thread(target=serve_proxy_client, args=(client, names), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return "http://127.0.0.1:%d" % listener.getsockname()[1]


def setting_value(settings, name, text):
    current = settings.get_property(name)
    if isinstance(current, bool):
        return text in ("1", "true", "yes")
    if isinstance(current, int):
        return int(text)
    return text


def main():
    url, ca_file, extra_settings, names = parse(sys.argv[1:])
    Gtk.init()

    session = WebKit.NetworkSession.new_ephemeral()
    proxy = WebKit.NetworkProxySettings.new(start_proxy(names), ["localhost", "127.0.0.1"])
    session.set_proxy_settings(WebKit.NetworkProxyMode.CUSTOM, proxy)
    session.set_tls_errors_policy(WebKit.TLSErrorsPolicy.FAIL)
    authority = Gio.TlsCertificate.new_from_file(ca_file) if ca_file else None

    view = WebKit.WebView(network_session=session)
    settings = view.get_settings()
    settings.set_enable_developer_extras(False)
    for name, value in extra_settings:
        settings.set_property(name, setting_value(settings, name, value))

    def on_tls_errors(view, failing_uri, certificate, errors):
        host = GLib.Uri.parse(failing_uri, GLib.UriFlags.NONE).get_host()
        if authority is None:
            say("refused the certificate of %s: %s" % (host, errors))
            return False
        flags = certificate.verify(Gio.NetworkAddress.new(host, 0), authority)
        if flags != 0:
            say("refused the certificate of %s: %s" % (host, flags))
            return False
        session.allow_tls_certificate_for_host(certificate, host)
        view.load_uri(failing_uri)
        return True

    def on_failed(view, event, failing_uri, error):
        say("could not load %s: %s" % (failing_uri, error.message))
        return False

    def on_terminated(view, reason):
        # A page whose web process is gone never reports again: say why, so
        # the test's failure shows it rather than a silent wait.
        say("the web process ended: %s" % reason.value_nick)

    view.connect("load-failed-with-tls-errors", on_tls_errors)
    view.connect("load-failed", on_failed)
    view.connect("web-process-terminated", on_terminated)

    popups = []

    def on_create(opener, action):
        # A page's window.open, where the settings let a page open one
        # (javascript-can-open-windows-automatically, for a page without the
        # user's click): a window of its own, in the same session.
        popup = WebKit.WebView(related_view=opener)
        popup.connect("load-failed-with-tls-errors", on_tls_errors)
        popup.connect("load-failed", on_failed)
        popup.connect("web-process-terminated", on_terminated)
        popup.connect("create", on_create)
        window = Gtk.Window(title="popup")
        window.set_child(popup)
        popup.connect("ready-to-show", lambda *_: window.present())
        popup.connect("close", lambda *_: (window.destroy(), popups.remove(window)))
        popups.append(window)
        return popup

    view.connect("create", on_create)

    window = Gtk.Window(title="page")
    window.set_default_size(1024, 768)
    window.set_child(view)
    window.present()
    view.load_uri(url)

    loop = GLib.MainLoop()
    window.connect("close-request", lambda *_: loop.quit())
    say("loading " + url)
    loop.run()


if __name__ == "__main__":
    main()
