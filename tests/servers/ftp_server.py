#!/usr/bin/python3
"""Loopback FTP server for the end-to-end tests.

Serves --root read-only to the anonymous user (and to --user NAME:PASSWORD),
records every command received as one JSON line, and can be told through
the control file to refuse a listed file, to cut a transfer short, or to
refuse, fail or misroute active-mode data connections.
See README.md beside this file."""

import errno
import logging
import os
import socket
import sys

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import ActiveDTP, DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_common  # noqa: E402

READ_ONLY = "elr"
DATA_MODES = ("refuse", "unreachable", "silent", "from")


class CutTransfer(OSError):
    """Raised inside a transfer to make pyftpdlib drop the data connection
    and answer 426."""


class CutProducer:
    """Gives the first `limit` bytes of a file, then breaks the transfer."""

    buffer_size = 65536

    def __init__(self, file, limit):
        self.file = file
        self.left = limit

    def more(self):
        if self.left <= 0:
            if self.file.read(1):
                raise CutTransfer(errno.ECONNABORTED,
                                  "Data connection dropped")
            return b""
        data = self.file.read(min(self.buffer_size, self.left))
        self.left -= len(data)
        return data


class RefusingAuthorizer(DummyAuthorizer):
    def validate_authentication(self, username, password, handler):
        raise AuthenticationFailed("Login refused.")


class RecordingDTP(DTPHandler):
    cut_reply = None  # the 426 of a cut transfer, until the client has closed its end

    def send(self, data):
        self.cmd_channel.limits.touch()
        return super().send(data)

    def handle_error(self):
        try:
            raise
        except CutTransfer as err:
            self._cut("426 %s; transfer aborted." % err.strerror)
        except Exception:
            super().handle_error()

    def _cut(self, reply):
        """A break as the client meets one: the bytes sent arrive, then the end of the data
        connection, and the reply only once the client has closed its end. Sent at once, the
        reply could reach a busy client before it took the data connection, and the bytes would
        be lost to it."""
        self.cut_reply = reply
        self.producer_fifo.clear()
        try:
            self.socket.shutdown(socket.SHUT_WR)
        except OSError:
            self._end_cut()
            return
        self.receive = True
        self.modify_ioloop_events(self.ioloop.READ)
        self._wanted_io_events = self.ioloop.READ

    def handle_read(self):
        if self.cut_reply is None:
            super().handle_read()
            return
        try:
            data = self.socket.recv(65536)
        except OSError:
            data = b""
        if not data:
            self._end_cut()

    handle_read_event = handle_read

    def handle_close(self):
        if self.cut_reply is None:
            super().handle_close()
        else:
            self._end_cut()

    def _end_cut(self):
        self._resp = (self.cut_reply, logging.getLogger("pyftpdlib").debug)
        self.close()


class SourcedActiveDTP(ActiveDTP):
    """Connects back to the client from the address the command channel
    chose, as another host than the server would."""

    def connect_af_unspecified(self, addr, source_address=None):
        source = self.cmd_channel.data_source
        if source:
            source_address = (source, 0)
        return super().connect_af_unspecified(addr, source_address)


class RecordingHandler(FTPHandler):
    dtp_handler = RecordingDTP
    active_dtp = SourcedActiveDTP
    auth_failed_timeout = 0      # a refused login answers at once
    use_sendfile = False         # every transfer passes through send()
    banner = "loopback FTP ready"

    # set by main()
    limits = None
    recorder = None
    control = None

    # per session: PORT and EPRT commands seen, and what the next RETR meets
    data_commands = 0
    data_source = None
    data_unreachable = False

    def _data_mode(self):
        """The behaviour for this PORT or EPRT: None (normal) or one of
        DATA_MODES, with the address for "from"."""
        self.data_commands += 1
        behaviour = self.control.load().get("data_connection")
        if not isinstance(behaviour, dict) or behaviour.get("mode") not in DATA_MODES:
            return None, None
        if self.data_commands <= int(behaviour.get("skip", 0)):
            return None, None
        return behaviour["mode"], behaviour.get("address", "127.0.0.2")

    def _make_eport(self, ip, port):
        mode, address = self._data_mode()
        self.data_source = address if mode == "from" else None
        self.data_unreachable = mode == "unreachable"
        if mode == "refuse":
            self.respond("502 Active mode is not allowed.")
            return None
        if mode in ("unreachable", "silent"):
            # as a firewall between would have it: the connect-back never arrives
            self.respond("200 Active data connection established.")
            return None
        return super()._make_eport(ip, port)

    def pre_process_command(self, line, cmd, arg):
        self.limits.touch()
        self.recorder.write({"cmd": cmd, "arg": arg, "line": line})
        return super().pre_process_command(line, cmd, arg)

    def _matches(self, path, names):
        ftp_path = self.fs.fs2ftp(path)
        candidates = {ftp_path, ftp_path.lstrip("/"), os.path.basename(ftp_path)}
        return bool(candidates & set(names))

    def ftp_RETR(self, file):
        if self.data_unreachable:
            self.data_unreachable = False
            self.respond("425 Can't open data connection.")
            return None
        behaviour = self.control.load()
        vanish = behaviour.get("vanish") or []
        if isinstance(vanish, str):
            vanish = [vanish]
        if self._matches(file, vanish):
            self.respond("550 No such file or directory.")
            return None

        limit = behaviour.get("close_after")
        if isinstance(limit, dict):
            found = None
            for name, value in limit.items():
                if self._matches(file, [name]):
                    found = value
                    break
            limit = found
        if limit is None or self._restart_position:
            return super().ftp_RETR(file)

        try:
            fd = self.run_as_current_user(self.fs.open, file, "rb")
        except OSError as err:
            self.respond("550 %s." % (err.strerror or "Cannot open"))
            return None
        self.push_dtp_data(CutProducer(fd, int(limit)), isproducer=True,
                           file=fd, cmd="RETR")
        return file


def main():
    parser = server_common.base_parser(__doc__.splitlines()[0])
    parser.add_argument("--user", help="NAME:PASSWORD of a read-only user")
    parser.add_argument("--refuse-login", action="store_true",
                        help="every login fails with 530")
    parser.add_argument("--no-anonymous", action="store_true",
                        help="no anonymous login")
    args = parser.parse_args()

    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)
    limits = server_common.Limits(args.lifetime, args.idle,
                                  args.exit_with_parent)
    limits.install_signals()

    root = os.path.realpath(args.root)
    authorizer = RefusingAuthorizer() if args.refuse_login else DummyAuthorizer()
    if not args.no_anonymous:
        authorizer.add_anonymous(root, perm=READ_ONLY)
    user = server_common.split_credentials(args.user, "--user")
    if user:
        authorizer.add_user(user[0], user[1], root, perm=READ_ONLY)

    handler = type("Handler", (RecordingHandler,), {
        "authorizer": authorizer,
        "limits": limits,
        "recorder": server_common.Recorder(args.record),
        "control": server_common.Control(args.control),
    })
    server = FTPServer((server_common.HOST, args.port), handler)
    server_common.announce(server.address[1])
    while not limits.check():
        server.serve_forever(timeout=0.2, blocking=False, handle_exit=False)
    server.close_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
