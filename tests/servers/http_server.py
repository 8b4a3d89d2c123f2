#!/usr/bin/python3
"""Loopback HTTP server for the end-to-end tests.

Serves the files under --root (GET and HEAD, Content-Length, Last-Modified
from the file's mtime), records every request as one JSON line, and can be
told through the control file to misbehave in the ways real servers do.
See README.md beside this file."""

import base64
import email.utils
import io
import itertools
import os
import re
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_common  # noqa: E402

CHUNK = 256 * 1024
LONG_STALL = 24 * 3600.0  # bounded in practice by the lifetime limit


RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


class Handler(server_common.Recording_Handler):
    server_version = "LoopbackHTTP/1.0"
    sys_version = ""

    def setup(self):
        super().setup()
        # As real servers do on kept connections: a short answer must not wait for the
        # client's delayed acknowledgement of the one before (Nagle's algorithm).
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connection_number = next(self.server.connections)
        self.accepted = time.time()
        self.answered_here = 0
        self.keep_alive_max = 0
        self.behaviour = {}
        self.trailing_sent = False

    def record_extra(self):
        with self.server.counts_lock:
            self.server.received += 1
            self.request_number = self.server.received
        return {"connection": self.connection_number, "accepted": self.accepted,
                "time": time.time(), "number": self.request_number}

    # -- helpers ---------------------------------------------------------

    def _wait(self, seconds):
        """Holds the answer back for `seconds`. Gives False when the client
        went away or the server is stopping, so the caller drops the
        connection instead of writing to nobody."""
        limits = self.server.limits
        remaining = seconds
        while remaining > 0:
            if limits.stop.is_set():
                return False
            step = min(0.2, remaining)
            try:
                readable, _, _ = select.select([self.connection], [], [], step)
                if readable:
                    if self.connection.recv(1, socket.MSG_PEEK) == b"":
                        return False
                    limits.stop.wait(step)
            except OSError:
                return False
            remaining -= step
        return True

    def _applies(self, key, entry):
        """An entry with "method" applies to that method only; one with "times" to the
        first N requests it applies to (counted per key), then no more."""
        if not isinstance(entry, dict):
            return False
        if entry.get("method") not in (None, self.command):
            return False
        times = entry.get("times")
        if times is None:
            return True
        with self.server.counts_lock:
            seen = self.server.counts.get(key, 0)
            self.server.counts[key] = seen + 1
        return seen < int(times)

    def _behaviour(self, target, decoded):
        control = self.server.control.load()
        behaviour = {}
        if self._applies("*", control.get("*")):
            behaviour.update(control["*"])
        for key in (self.path, target, decoded):
            if key in control:
                if self._applies(key, control[key]):
                    behaviour.update(control[key])
                break
        return behaviour

    def _held(self, target, decoded):
        control = self.server.control.load()
        for key in (self.path, target, decoded, "*"):
            entry = control.get(key)
            if isinstance(entry, dict) and entry.get("hold"):
                return True
        return False

    def _keep_alive(self, b):
        """Whether this connection stays open after the answer: only when the client asked
        for it in the HTTP/1.0 way and the control file does not forbid it."""
        asked = self.headers.get("Connection", "").strip().lower() == "keep-alive"
        # "always": a server that keeps every connection, asked or not.
        return b.get("keep_alive") == "always" or (asked and b.get("keep_alive", True))

    def _range(self, b, size, etag, last_modified):
        """(first, last) of the bytes a Range request asks for and may get, "whole" when the
        whole file is answered, or "unsatisfiable"."""
        if b.get("ignore_range"):
            return "whole"
        match = RANGE.match(self.headers.get("Range", "").strip())
        if not match:
            return "whole"
        condition = self.headers.get("If-Range")
        if condition is not None and condition not in (etag, last_modified):
            return "whole"
        first = int(match.group(1))
        last = int(match.group(2)) if match.group(2) else size - 1
        if first >= size:
            return "unsatisfiable"
        return first, min(last, size - 1)

    def _root(self):
        """The directory served to this request: --root, or the last of the control file's
        "roots" whose "after" this request's number is past (a location whose set changes
        while a client runs)."""
        root = self.server.root
        for stage in self.server.control.load().get("roots") or []:
            if self.request_number > int(stage["after"]):
                root = os.path.realpath(stage["root"])
        return root

    def _file_for(self, decoded):
        root = self._root()
        full = os.path.realpath(os.path.join(root, decoded.lstrip("/")))
        if full != root and not full.startswith(root + os.sep):
            return None
        return full if os.path.isfile(full) else None

    def _authorized(self):
        wanted = self.server.auth
        if wanted is None:
            return True
        given = self.headers.get("Authorization", "")
        scheme, _, token = given.partition(" ")
        if scheme.lower() != "basic":
            return False
        try:
            text = base64.b64decode(token.strip(), validate=True).decode("latin-1")
        except ValueError:
            return False
        return text == "%s:%s" % wanted

    def _message(self, status, extra=None, body=None, keep=False):
        if body is None:
            body = ("%d %s\n" % (status, self.responses.get(status, ("",))[0]))
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        if keep:
            self.send_header("Connection", "keep-alive")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self._answered()

    def _answered(self):
        """Counts the answers given on this connection; after `keep_alive_max` of them the
        connection is closed without a word, as a server does with an idle one. Then sends
        the behaviour's `trailing` bytes, unasked, on a connection that stays open."""
        self.answered_here += 1
        if self.keep_alive_max and self.answered_here >= self.keep_alive_max:
            self.close_connection = True
        trailing = self.behaviour.get("trailing")
        if trailing is not None and not self.close_connection and not self.trailing_sent:
            self.wfile.flush()
            self.server.limits.stop.wait(float(self.behaviour.get("trailing_delay", 0.05)))
            self.wfile.write(trailing.encode("utf-8"))
            self.wfile.flush()
        self.trailing_sent = False

    # -- answering -------------------------------------------------------

    def do_GET(self):
        self._answer(head=False)

    def do_HEAD(self):
        self._answer(head=True)

    def _answer(self, head):
        target = self.path
        if target.startswith(("http://", "https://")):
            parts = urllib.parse.urlsplit(target)
            target = parts.path or "/"
        else:
            target = target.split("?", 1)[0]
        decoded = urllib.parse.unquote(target, encoding="latin-1")

        b = self._behaviour(target, decoded)
        self.behaviour = b
        keep = self._keep_alive(b)
        self.keep_alive_max = int(b.get("keep_alive_max", 0))
        if b.get("drop_after") is not None and self.answered_here >= int(b["drop_after"]):
            # A kept connection that the server gave up just as the request came in.
            self.close_connection = True
            return

        if not self._authorized():
            self._message(401, {"WWW-Authenticate": 'Basic realm="loopback"'}, keep=keep)
            return

        if b.get("hold"):
            # Held until the control file no longer holds this path, so that a test can let the
            # answer go once what must happen meanwhile has happened.
            while self._held(target, decoded):
                if not self._wait(0.1):
                    self.close_connection = True
                    return

        if "stall" in b and "stall_after" not in b:
            if not self._wait(float(b["stall"])):
                self.close_connection = True
                return

        if b.get("raw") is not None:
            # No HTTP at all: what another kind of server, or a broken one, would send.
            self.wfile.write(b["raw"].encode("utf-8"))
            self.wfile.flush()
            self.close_connection = True
            return

        if b.get("redirect") is not None:
            status = int(b.get("redirect_status", 302))
            self._message(status, {"Location": b["redirect"]}, keep=keep)
            return

        path = self._file_for(decoded)
        status = b.get("status")
        if head and b.get("head_status") is not None:
            status = b["head_status"]
        if status is None:
            status = 200 if (path or "content" in b or "body" in b) else 404
        status = int(status)

        literal = b.get("content", b.get("body"))
        # 204 and 304 have no body; one sent anyway would be read as the next answer on a
        # connection kept open.
        if status in (204, 304):
            literal = ""
        if literal is not None:
            size = len(literal.encode("utf-8"))
            opener = lambda: io.BytesIO(literal.encode("utf-8"))  # noqa: E731
            content_type = "application/octet-stream"
        elif path and 200 <= status < 300:
            size = os.path.getsize(path)
            opener = lambda: open(path, "rb")  # noqa: E731
            content_type = "application/octet-stream"
        else:
            text = "%d %s\n" % (status, self.responses.get(status, ("",))[0])
            size = len(text.encode("utf-8"))
            opener = lambda: io.BytesIO(text.encode("utf-8"))  # noqa: E731
            content_type = "text/plain"

        if "last_modified" in b:
            last_modified = b["last_modified"]
        elif path:
            last_modified = email.utils.formatdate(os.path.getmtime(path),
                                                   usegmt=True)
        else:
            last_modified = None
        served_file = path is not None and literal is None and 200 <= status < 300
        if "etag" in b:
            etag = b["etag"]
        elif served_file:
            # nginx's form: the time and the size in hex
            etag = '"%x-%x"' % (int(os.path.getmtime(path)), size)
        else:
            etag = None

        first = 0
        whole = size
        content_range = None
        if status == 200 and served_file:
            wanted = self._range(b, size, etag, last_modified)
            if wanted == "unsatisfiable":
                self._message(416, {"Content-Range": "bytes */%d" % size}, keep=keep)
                return
            if wanted != "whole":
                status = 206
                first, last = wanted
                size = last - first + 1
                content_range = "bytes %d-%d/%d" % (first, last, whole)

        keep = keep and not b.get("no_content_length")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if last_modified is not None:
            self.send_header("Last-Modified", last_modified)
        if etag is not None:
            self.send_header("ETag", etag)
        if served_file:
            self.send_header("Accept-Ranges", "bytes")
        if content_range is not None:
            self.send_header("Content-Range", content_range)
        if not b.get("no_content_length"):
            self.send_header("Content-Length", str(size))
        if keep:
            self.send_header("Connection", "keep-alive")
        for name, value in (b.get("headers") or {}).items():
            self.send_header(name, str(value))
        self.end_headers()
        if head:
            self._answered()
            return

        limit = size
        if b.get("close_after") is not None:
            limit = min(size, int(b["close_after"]))
        pause_at = b.get("stall_after")
        pause_at = None if pause_at is None else int(pause_at)
        stall_for = float(b.get("stall", LONG_STALL))
        sent = 0
        # Unasked bytes at once: in the same send as the body's end, so that they are there
        # when the client has the whole answer.
        trailing = b.get("trailing") if float(b.get("trailing_delay", 0.05)) == 0 else None
        rate = b.get("rate")
        with opener() as src:
            src.seek(first)
            while True:
                if pause_at is not None and sent >= pause_at:
                    pause_at = None
                    self.wfile.flush()
                    if not self._wait(stall_for):
                        break
                if sent >= limit:
                    break
                want = min(CHUNK, limit - sent)
                if pause_at is not None:
                    want = min(want, pause_at - sent)
                if rate is not None:
                    # A trickle: a tenth of a second's worth at a time.
                    want = min(want, max(1, int(rate) // 10))
                    if sent > 0 and not self._wait(want / float(rate)):
                        break
                data = src.read(want)
                if not data:
                    break
                if trailing is not None and sent + len(data) == size:
                    data += trailing.encode("utf-8")
                    self.trailing_sent = True
                self.wfile.write(data)
                sent += len(data)
                self.server.limits.touch()
        self.wfile.flush()
        if self.trailing_sent:
            sent -= len(trailing.encode("utf-8"))
        if sent < size:
            # the client sees fewer bytes than announced, then the end
            self.close_connection = True
        else:
            self._answered()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.connections = itertools.count(1)
        self.counts = {}
        self.counts_lock = threading.Lock()
        self.received = 0

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so a client that refuses the
        # certificate costs no other request anything.
        if self.tls is None:
            super().finish_request(request, client_address)
            return
        # A client that never completes the handshake must not hold its thread for ever.
        request.settimeout(Handler.timeout)
        try:
            secured = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(secured, client_address)
        finally:
            self.shutdown_request(secured)


def tls_context(certificate, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    return context


def main():
    parser = server_common.base_parser(__doc__.splitlines()[0])
    parser.add_argument("--auth", help="NAME:PASSWORD for HTTP basic auth")
    parser.add_argument("--tls-cert", help="PEM certificate (chain): serve HTTPS")
    parser.add_argument("--tls-key", help="PEM key of --tls-cert")
    args = parser.parse_args()

    tls = tls_context(args.tls_cert, args.tls_key or args.tls_cert) if args.tls_cert else None
    server_common.serve_http(
        Server, Handler, args, root=os.path.realpath(args.root),
        control=server_common.Control(args.control),
        auth=server_common.split_credentials(args.auth, "--auth"), tls=tls)
    return 0


if __name__ == "__main__":
    sys.exit(main())
