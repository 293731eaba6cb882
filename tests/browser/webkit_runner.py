#!/usr/bin/python3
"""Loads one page in WebKitGTK (Safari's engine) and keeps it open until it is
ended: the test that starts it waits on what the page posts to its site.

    webkit_runner.py URL [--trust-ca PEM] [--setting NAME=VALUE]...

The display is the X server in DISPLAY (the test's own Xvfb). The network
session is ephemeral, so nothing of another run is kept. Every host but
127.0.0.1 and localhost goes to a proxy that is not there, so no request
leaves the machine. With --trust-ca, a server certificate the system does not
trust is accepted only when it chains to that authority and is valid for the
host that presented it. Each --setting sets a WebKitSettings property.
"""

import sys

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("WebKit", "6.0")
from gi.repository import Gio, GLib, Gtk, WebKit  # noqa: E402


def say(text):
    print("webkit_runner: " + text, file=sys.stderr, flush=True)


def parse(argv):
    url, ca, settings = None, None, []
    args = iter(argv)
    for arg in args:
        if arg == "--trust-ca":
            ca = next(args)
        elif arg == "--setting":
            name, _, value = next(args).partition("=")
            settings.append((name, value))
        elif url is None:
            url = arg
        else:
            raise SystemExit("webkit_runner: unexpected argument " + arg)
    if url is None:
        raise SystemExit(__doc__)
    return url, ca, settings


def setting_value(settings, name, text):
    current = settings.get_property(name)
    if isinstance(current, bool):
        return text in ("1", "true", "yes")
    if isinstance(current, int):
        return int(text)
    return text


def main():
    url, ca_file, extra_settings = parse(sys.argv[1:])
    Gtk.init()

    session = WebKit.NetworkSession.new_ephemeral()
    nowhere = WebKit.NetworkProxySettings.new("http://127.0.0.1:9", ["localhost", "127.0.0.1"])
    session.set_proxy_settings(WebKit.NetworkProxyMode.CUSTOM, nowhere)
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

    view.connect("load-failed-with-tls-errors", on_tls_errors)
    view.connect("load-failed", on_failed)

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
