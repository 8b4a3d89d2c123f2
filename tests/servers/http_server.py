#!/usr/bin/python3
"""Loopback HTTP server for the end-to-end tests.

Serves the files under --root (GET and HEAD, Content-Length, Last-Modified
from the file's mtime), records every request as one JSON line, and can be
told through the control file to misbehave in the ways real servers do.
See README.md beside this file."""

import base64
import email.utils
import io
import os
import select
import socket
import ssl
import sys
import urllib.parse
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_common  # noqa: E402

CHUNK = 256 * 1024
LONG_STALL = 24 * 3600.0  # bounded in practice by the lifetime limit


class Handler(server_common.Recording_Handler):
    server_version = "LoopbackHTTP/1.0"
    sys_version = ""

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

    def _behaviour(self, target, decoded):
        control = self.server.control.load()
        behaviour = {}
        every = control.get("*")
        if isinstance(every, dict):
            behaviour.update(every)
        for key in (self.path, target, decoded):
            entry = control.get(key)
            if isinstance(entry, dict):
                behaviour.update(entry)
                break
        return behaviour

    def _file_for(self, decoded):
        root = self.server.root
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

    def _message(self, status, extra=None, body=None):
        if body is None:
            body = ("%d %s\n" % (status, self.responses.get(status, ("",))[0]))
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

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

        if not self._authorized():
            self._message(401, {"WWW-Authenticate": 'Basic realm="loopback"'})
            return

        b = self._behaviour(target, decoded)

        if "stall" in b and "stall_after" not in b:
            if not self._wait(float(b["stall"])):
                self.close_connection = True
                return

        if b.get("redirect") is not None:
            status = int(b.get("redirect_status", 302))
            self._message(status, {"Location": b["redirect"]})
            return

        path = self._file_for(decoded)
        status = b.get("status")
        if head and b.get("head_status") is not None:
            status = b["head_status"]
        if status is None:
            status = 200 if (path or "content" in b or "body" in b) else 404
        status = int(status)

        literal = b.get("content", b.get("body"))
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

        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if last_modified is not None:
            self.send_header("Last-Modified", last_modified)
        if not b.get("no_content_length"):
            self.send_header("Content-Length", str(size))
        for name, value in (b.get("headers") or {}).items():
            self.send_header(name, str(value))
        self.end_headers()
        if head:
            return

        limit = size
        if b.get("close_after") is not None:
            limit = min(size, int(b["close_after"]))
        pause_at = b.get("stall_after")
        pause_at = None if pause_at is None else int(pause_at)
        stall_for = float(b.get("stall", LONG_STALL))
        sent = 0
        with opener() as src:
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
                data = src.read(want)
                if not data:
                    break
                self.wfile.write(data)
                sent += len(data)
                self.server.limits.touch()
        self.wfile.flush()
        if sent < size:
            # the client sees fewer bytes than announced, then the end
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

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
