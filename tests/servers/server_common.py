"""Pieces shared by the loopback test servers: command line, record file,
control file, and the limits that make every server stop by itself."""

import argparse
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

HOST = "127.0.0.1"


def base_parser(description, root_required=True):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--root", required=root_required,
                        help="directory to serve")
    parser.add_argument("--record", required=True,
                        help="file that gets one JSON line per request")
    parser.add_argument("--lifetime", type=float, default=300.0,
                        help="exit after this many seconds in any case")
    parser.add_argument("--idle", type=float, default=60.0,
                        help="exit after this many seconds without activity")
    parser.add_argument("--control", help="JSON file read on every request")
    parser.add_argument("--port", type=int, default=0,
                        help="port to bind on 127.0.0.1 (0: any free one)")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="exit as soon as the starting process is gone")
    return parser


class Recorder:
    """Appends one JSON object per line; each line is written whole and
    flushed, so a reader never sees half a record."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        with open(path, "a", encoding="utf-8"):
            pass

    def write(self, record):
        line = json.dumps(record, ensure_ascii=True) + "\n"
        with self.lock:
            with open(self.path, "a", encoding="utf-8") as out:
                out.write(line)
                out.flush()


class Control:
    """The control file is read afresh each time, so a test may change the
    behaviour between two runs without restarting the server."""

    def __init__(self, path):
        self.path = path

    def load(self):
        if not self.path:
            return {}
        try:
            with open(self.path, encoding="utf-8") as src:
                data = json.load(src)
        except FileNotFoundError:
            return {}
        except (OSError, ValueError) as err:
            print("control file %s unreadable: %s" % (self.path, err),
                  file=sys.stderr, flush=True)
            return {}
        return data if isinstance(data, dict) else {}


class Limits:
    """Sets `stop` when the lifetime is over, when nothing happened for
    `idle` seconds, when SIGTERM/SIGINT arrives, or (optionally) when the
    parent process has gone away."""

    def __init__(self, lifetime, idle, exit_with_parent=False):
        self.stop = threading.Event()
        self.started = time.monotonic()
        self.last = self.started
        self.lifetime = lifetime
        self.idle = idle
        self.parent = os.getppid() if exit_with_parent else None
        self.reason = None
        self.signalled = None

    def touch(self):
        self.last = time.monotonic()

    def _expired(self):
        if self.signalled:
            return self.signalled
        now = time.monotonic()
        if self.lifetime > 0 and now - self.started >= self.lifetime:
            return "lifetime"
        if self.idle > 0 and now - self.last >= self.idle:
            return "idle"
        if self.parent is not None and os.getppid() != self.parent:
            return "parent gone"
        return None

    def _on_signal(self, signum, _frame):
        # Only noted here: the handler runs on the main thread, which may be holding the
        # event's own lock inside stop.wait(), and set() would then wait for it for ever.
        self.signalled = "signal %d" % signum

    def install_signals(self):
        signal.signal(signal.SIGTERM, self._on_signal)
        signal.signal(signal.SIGINT, self._on_signal)

    def check(self):
        """True once the server should stop."""
        if not self.stop.is_set():
            reason = self._expired()
            if reason:
                self.reason = reason
                self.stop.set()
        return self.stop.is_set()

    def wait(self):
        """Blocks the main thread until the server should stop."""
        while not self.check():
            self.stop.wait(0.2)


def announce(port):
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()


def split_credentials(text, option):
    if text is None:
        return None
    if ":" not in text:
        raise SystemExit("%s wants NAME:PASSWORD" % option)
    name, password = text.split(":", 1)
    return name, password


class Recording_Handler(BaseHTTPRequestHandler):
    """An HTTP/1.0 handler that records every request line and its headers before it is
    answered (so a test can read it while the answer stalls) and keeps the server awake.
    PATH_KEY names the request target in the record."""

    protocol_version = "HTTP/1.0"
    timeout = 60
    PATH_KEY = "path"

    def log_message(self, fmt, *args):
        pass

    def version_string(self):
        return self.server_version

    def record_extra(self):
        """More fields for the record line of a request."""
        return {}

    def parse_request(self):
        ok = super().parse_request()
        self.server.limits.touch()
        header_list = [[k, v] for k, v in self.headers.items()] if ok else []
        self.server.recorder.write({
            "request_line": self.requestline,
            "method": self.command,
            self.PATH_KEY: self.path,
            "version": self.request_version,
            "headers": {k: v for k, v in header_list},
            "header_list": header_list,
            **self.record_extra(),
        })
        return ok


def serve_until_stopped(server, limits):
    """Serves on a thread until a signal, the lifetime or the idle limit stops the server."""
    thread = threading.Thread(target=server.serve_forever,
                              kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    limits.wait()
    server.shutdown()
    server.server_close()


def serve_http(server_class, handler, args, **attributes):
    """Starts an HTTP server of `server_class` on 127.0.0.1 with the common options of `args`
    and `attributes` set on it, says its port, and serves until it is stopped."""
    limits = Limits(args.lifetime, args.idle, args.exit_with_parent)
    limits.install_signals()
    server = server_class((HOST, args.port), handler)
    server.recorder = Recorder(args.record)
    server.limits = limits
    for name, value in attributes.items():
        setattr(server, name, value)
    announce(server.server_address[1])
    serve_until_stopped(server, limits)
