"""Fixtures that start the loopback test servers as processes.

Each server gets a fresh root directory, a record file and a control file;
it is stopped at teardown (SIGTERM, then a wait, then SIGKILL), and it also
stops by itself through its lifetime and idle limits and when the test
process goes away."""

import json
import os
import pathlib
import select
import signal
import subprocess
import sys
import time
import zlib

import pytest

SERVERS = pathlib.Path(__file__).resolve().parents[1] / "servers"
sys.path.insert(0, str(SERVERS))
import make_certificates  # noqa: E402
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
LIST_NAME = "kavrel32.lst"
START_LIMIT = 30.0


def stop_process(proc, grace=10):
    """SIGTERM, then SIGKILL after `grace` seconds; waits for the end either way."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class ServerProcess:
    """One running server. `root` is the directory it serves; `control()`
    writes the control file; `requests()` reads what it has recorded."""

    scheme = "http"

    def __init__(self, script, workdir, args=(), control=None, root=None,
                 lifetime=300, idle=60):
        workdir = pathlib.Path(workdir)
        self.root = pathlib.Path(root) if root is not None else workdir / "root"
        self.root.mkdir(parents=True, exist_ok=True)
        self.record_path = workdir / "record.jsonl"
        self.control_path = workdir / "control.json"
        self.stderr_path = workdir / "stderr.txt"
        if control is not None:
            self.control(control)
        self.command = [
            PYTHON, str(SERVERS / script),
            "--root", str(self.root),
            "--record", str(self.record_path),
            "--control", str(self.control_path),
            "--lifetime", str(lifetime),
            "--idle", str(idle),
            "--exit-with-parent",
            *[str(a) for a in args],
        ]
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=err)
        try:
            self.port = self._read_port()
        except Exception:
            self.stop()
            raise

    def _read_port(self):
        deadline = time.monotonic() + START_LIMIT
        out = self.proc.stdout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("%s did not announce its port:\n%s"
                                   % (self.command[1], self.stderr()))
            ready, _, _ = select.select([out], [], [], left)
            if not ready:
                continue
            chunk = os.read(out.fileno(), 1)
            if not chunk:
                raise RuntimeError("%s exited before listening:\n%s"
                                   % (self.command[1], self.stderr()))
            line += chunk
        out.close()
        word, _, number = line.decode("ascii").strip().partition(" ")
        if word != "PORT" or not number.isdigit():
            raise RuntimeError("unexpected first line %r" % line)
        return int(number)

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    @property
    def url(self):
        return "%s://127.0.0.1:%d/" % (self.scheme, self.port)

    def url_with(self, user=None, password=None, path=""):
        """The server's URL with user information and a path."""
        auth = ""
        if user is not None:
            auth = user if password is None else "%s:%s" % (user, password)
            auth += "@"
        return "%s://%s127.0.0.1:%d/%s" % (self.scheme, auth, self.port,
                                           path.lstrip("/"))

    def control(self, behaviour):
        """Replaces the control file in one step; the server reads it on
        every request."""
        tmp = self.control_path.with_suffix(".tmp")
        tmp.write_text(json.dumps(behaviour), encoding="utf-8")
        os.replace(tmp, self.control_path)

    def requests(self):
        if not self.record_path.exists():
            return []
        lines = self.record_path.read_text(encoding="utf-8").splitlines()
        return [json.loads(line) for line in lines if line.strip()]

    def clear_requests(self):
        with open(self.record_path, "w", encoding="utf-8"):
            pass

    def stderr(self):
        try:
            return self.stderr_path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        """Stops the server; gives its exit code."""
        stop_process(self.proc)
        if self.proc.stdout and not self.proc.stdout.closed:
            self.proc.stdout.close()
        return self.proc.returncode


class HttpServer(ServerProcess):
    scheme = "http"


class HttpsServer(ServerProcess):
    scheme = "https"


class FtpServer(ServerProcess):
    scheme = "ftp"

    def commands(self):
        """The recorded FTP commands as (CMD, arg) pairs."""
        return [(r["cmd"], r["arg"]) for r in self.requests() if "cmd" in r]


class ProxyServer(ServerProcess):
    scheme = "http"


def _factory_fixture(name, kind, cls, script, build_args, doc, needs=()):
    """A fixture `name` that gives a function starting servers of one kind, each stopped when
    the test ends. The fixtures named in `needs` reach `build_args` by their names."""

    @pytest.fixture(name=name)
    def fixture(request, tmp_path_factory):
        started = []
        given = {need: request.getfixturevalue(need) for need in needs}

        def make(control=None, root=None, lifetime=300, idle=60, **options):
            workdir = tmp_path_factory.mktemp(kind)
            server = cls(script, workdir, args=build_args(**given, **options),
                         control=control, root=root, lifetime=lifetime, idle=idle)
            started.append(server)
            return server

        yield make
        for server in started:
            server.stop()

    fixture.__doc__ = doc
    return fixture


def _http_args(auth=None, port=None):
    args = []
    if auth is not None:
        args += ["--auth", auth]
    if port is not None:
        args += ["--port", port]
    return args


def _https_args(certificates, certificate="server", auth=None, port=None):
    key = make_certificates.CERTIFICATES[certificate][0]
    return _http_args(auth=auth, port=port) + [
        "--tls-cert", certificates / (certificate + ".pem"),
        "--tls-key", certificates / (key + ".key")]


def _ftp_args(user=None, refuse_login=False, anonymous=True, port=None):
    args = []
    if user is not None:
        args += ["--user", user]
    if refuse_login:
        args.append("--refuse-login")
    if not anonymous:
        args.append("--no-anonymous")
    if port is not None:
        args += ["--port", port]
    return args


def _proxy_args(auth=None, refuse=False, port=None):
    args = []
    if auth is not None:
        args += ["--auth", auth]
    if refuse:
        args.append("--refuse")
    if port is not None:
        args += ["--port", port]
    return args


make_http_server = _factory_fixture(
    "make_http_server", "http", HttpServer, "http_server.py", _http_args,
    """make_http_server(auth="user:pw", control={...}, root=dir) -> server""")
make_ftp_server = _factory_fixture(
    "make_ftp_server", "ftp", FtpServer, "ftp_server.py", _ftp_args,
    """make_ftp_server(user="name:pw", refuse_login=True, anonymous=False,
    control={...}) -> server""")
make_proxy = _factory_fixture(
    "make_proxy", "proxy", ProxyServer, "proxy.py", _proxy_args,
    """make_proxy(auth="user:pw", refuse=True) -> server""")


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    """The directory of a CA, its server certificates for 127.0.0.1 (server.pem, rotated.pem
    with a key of its own, expired.pem, other-name.pem) and pins.txt, made by openssl."""
    return make_certificates.make(tmp_path_factory.mktemp("certificates"))


make_https_server = _factory_fixture(
    "make_https_server", "https", HttpsServer, "http_server.py", _https_args,
    """make_https_server(certificate="server", auth="user:pw", control={...}) -> server: the
    HTTP server serving TLS with one of the `certificates`""", needs=("certificates",))


@pytest.fixture
def http_server(make_http_server):
    return make_http_server()


@pytest.fixture
def ftp_server(make_ftp_server):
    return make_ftp_server()


@pytest.fixture
def proxy_server(make_proxy):
    return make_proxy()


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def write_list(directory, files, crcs=None, mtime=None, crlf=False,
               extra_lines=()):
    """Writes each file of `files` ({name: bytes or str}) into `directory`
    and a list file naming them all with their CRC-32 ("+name,1a2b3c4d").
    `crcs` overrides the CRC written for some names (a number, or the
    literal text to put after the comma), `mtime` sets the files' modification time (seconds since the
    epoch), `extra_lines` are appended verbatim. Gives {name: crc} as
    written in the list."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    written = {}
    lines = []
    for name, data in files.items():
        if isinstance(data, str):
            data = data.encode("utf-8")
        path = directory / name
        path.write_bytes(data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        value = crc32(data)
        if crcs and name in crcs:
            value = crcs[name]
        written[name] = value
        text = value if isinstance(value, str) else "%08x" % value
        lines.append("+%s,%s" % (name, text))
    lines.extend(extra_lines)
    end = "\r\n" if crlf else "\n"
    listing = directory / LIST_NAME
    listing.write_bytes("".join(line + end for line in lines).encode("utf-8"))
    if mtime is not None:
        os.utime(listing, (mtime, mtime))
    return written
