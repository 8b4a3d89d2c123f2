#!/usr/bin/python3
"""Recording forward HTTP proxy for the end-to-end tests.

Takes absolute-URI requests, forwards http:// ones to a loopback origin and
fetches ftp:// ones with an FTP client, as HTTP proxies serve FTP. Records
every request line and its headers (Proxy-Authorization included) as one
JSON line. See README.md beside this file."""

import base64
import calendar
import email.utils
import ftplib
import os
import select
import socket
import sys
import time
import urllib.parse
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_common  # noqa: E402

CHUNK = 256 * 1024
ORIGIN_TIMEOUT = 30
HOP_HEADERS = {"proxy-authorization", "proxy-connection", "connection",
               "keep-alive"}


def basic_credentials(value):
    """(user, password) from a Basic authorization value, or None."""
    scheme, _, token = (value or "").partition(" ")
    if scheme.lower() != "basic":
        return None
    try:
        text = base64.b64decode(token.strip(), validate=True).decode("latin-1")
    except ValueError:
        return None
    user, sep, password = text.partition(":")
    return (user, password) if sep else None


class Handler(server_common.Recording_Handler):
    server_version = "LoopbackProxy/1.0"
    PATH_KEY = "target"

    def _message(self, status, extra=None):
        body = ("%d %s\n" % (status, self.responses.get(status, ("",))[0])
                ).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def _client_gone(self):
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and \
                self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _authorized(self):
        if self.server.auth is None:
            return True
        given = basic_credentials(self.headers.get("Proxy-Authorization"))
        return given == self.server.auth

    def _serve(self):
        if not self._authorized():
            self._message(407, {"Proxy-Authenticate": 'Basic realm="x"'})
            return
        parts = urllib.parse.urlsplit(self.path)
        scheme = parts.scheme.lower()
        if scheme not in ("http", "ftp") or not parts.hostname:
            self._message(400)
            return
        if parts.hostname != "127.0.0.1":
            self._message(403)
            return
        if scheme == "http":
            self._forward_http(parts)
        else:
            self._fetch_ftp(parts)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_OPTIONS = _serve

    # -- http:// -------------------------------------------------------------

    def _forward_http(self, parts):
        target = parts.path or "/"
        if parts.query:
            target += "?" + parts.query
        lines = ["%s %s %s" % (self.command, target, self.request_version)]
        has_host = False
        for name, value in self.headers.items():
            if name.lower() in HOP_HEADERS:
                continue
            has_host = has_host or name.lower() == "host"
            lines.append("%s: %s" % (name, value))
        if not has_host:
            lines.append("Host: %s" % parts.netloc.rpartition("@")[2])
        lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        try:
            origin = socket.create_connection(("127.0.0.1", parts.port or 80),
                                              timeout=ORIGIN_TIMEOUT)
        except OSError:
            self._message(502)
            return
        self.close_connection = True
        with origin:
            origin.sendall(head + body)
            self._relay(origin)

    def _relay(self, origin):
        """Copies the origin's answer as it comes, so short bodies, stalls
        and dropped connections reach the client unchanged."""
        limits = self.server.limits
        while not limits.stop.is_set():
            readable, _, _ = select.select([origin], [], [], 0.2)
            if not readable:
                if self._client_gone():
                    return
                continue
            try:
                data = origin.recv(CHUNK)
            except OSError:
                return
            if not data:
                return
            self.wfile.write(data)
            limits.touch()

    # -- ftp:// --------------------------------------------------------------

    def _ftp_login(self, parts):
        user = urllib.parse.unquote(parts.username or "")
        password = urllib.parse.unquote(parts.password or "")
        if not user:
            given = basic_credentials(self.headers.get("Authorization"))
            if given:
                user, password = given
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", parts.port or 21, timeout=ORIGIN_TIMEOUT)
        try:
            if user:
                ftp.login(user, password)
            else:
                ftp.login()
        except ftplib.error_perm:
            ftp.close()
            raise
        ftp.set_pasv(False)
        ftp.voidcmd("TYPE I")
        return ftp

    @staticmethod
    def _ftp_time(ftp, name):
        try:
            reply = ftp.sendcmd("MDTM " + name)
        except ftplib.all_errors:
            return None
        stamp = reply[4:].strip()[:14]
        try:
            return email.utils.formatdate(
                calendar.timegm(time.strptime(stamp, "%Y%m%d%H%M%S")),
                usegmt=True)
        except ValueError:
            return None

    @staticmethod
    def _ftp_size(ftp, name):
        try:
            return ftp.size(name)
        except ftplib.all_errors:
            return None

    def _fetch_ftp(self, parts):
        name = urllib.parse.unquote(parts.path, encoding="latin-1").lstrip("/")
        try:
            ftp = self._ftp_login(parts)
        except ftplib.error_perm:
            self._message(401)
            return
        except (OSError, ftplib.Error):
            self._message(502)
            return
        self.close_connection = True
        try:
            if not name or name.endswith("/"):
                self._ftp_listing(ftp, name)
                return
            modified = self._ftp_time(ftp, name)
            size = self._ftp_size(ftp, name)
            if self.command == "HEAD":
                if modified is None and size is None:
                    self._message(404)
                    return
                self._ftp_head(modified, size)
                return
            try:
                data = ftp.transfercmd("RETR " + name)
            except ftplib.error_perm:
                self._message(404)
                return
            except ftplib.all_errors:
                self._message(502)
                return
            self._ftp_head(modified, size)
            with data:
                while True:
                    chunk = data.recv(CHUNK)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    self.server.limits.touch()
            try:
                ftp.voidresp()
            except ftplib.all_errors:
                pass
        except OSError:
            pass
        finally:
            ftp.close()

    def _ftp_head(self, modified, size):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if modified is not None:
            self.send_header("Last-Modified", modified)
        if size is not None:
            self.send_header("Content-Length", str(size))
        self.end_headers()

    def _ftp_listing(self, ftp, name):
        try:
            names = ftp.nlst(name) if name else ftp.nlst()
        except ftplib.error_perm:
            names = []
        body = "".join(n + "\n" for n in names).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    refuse = False

    def verify_request(self, request, client_address):
        if not self.refuse:
            return True
        # a proxy that takes the connection and closes it without a word
        self.limits.touch()
        self.recorder.write({"refused": True, "request_line": "",
                             "headers": {}})
        return False


def main():
    # --root and --control are accepted for a common command line; unused
    parser = server_common.base_parser(__doc__.splitlines()[0],
                                       root_required=False)
    parser.add_argument("--auth", help="NAME:PASSWORD demanded as "
                                       "Proxy-Authorization basic")
    parser.add_argument("--refuse", action="store_true",
                        help="close every connection at once, unanswered")
    args = parser.parse_args()

    server_common.serve_http(
        Server, Handler, args,
        auth=server_common.split_credentials(args.auth, "--auth"), refuse=args.refuse)
    return 0


if __name__ == "__main__":
    sys.exit(main())
