"""Helpers for the update-run tests: locations of each kind, the installation's directories,
the expected transcript, and checks of the log and of the files left behind."""

import os
import pathlib
import re
import socket

import pytest

from server_fixtures import LIST_NAME, crc32, write_list  # noqa: F401 - re-exported

BANNER = "Norvane v0.3c: download updates for Kavrel.  (c) 2026 the Norvane developers\n"
MESSAGE_7 = "\nError: communication error\n"
MESSAGE_8 = "\n^^^^^^  Error: can't find this file in server!\n"
MESSAGE_9 = "Error: CRC of downloaded file is not correct."
QUICK_DONE = "Download file kavrel32.lst completed. Quick check done!"
MTIME = 1078309230  # Wed, 03 Mar 2004 10:20:30 GMT; the tests run with TZ=UTC
STAMP = re.compile(r"\d\d/\d\d/\d{4} \d\d:\d\d\n")


class Dir_Location:
    """A directory location: an absolute path, no server."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.url = str(self.root)
        self.shown = self.url + "\\"

    def requests(self):
        return []


class Server_Location:
    def __init__(self, server):
        self.server = server
        self.root = server.root
        self.url = server.url
        self.shown = server.url

    def requests(self):
        return self.server.requests()

    def control(self, behaviour):
        self.server.control(behaviour)


def make_location(kind, request, tmp_path_factory):
    if kind == "dir":
        return Dir_Location(tmp_path_factory.mktemp("location"))
    maker = request.getfixturevalue("make_%s_server" % kind)
    return Server_Location(maker())


@pytest.fixture(params=["http", "ftp", "dir"])
def location(request, tmp_path_factory):
    """One update location of each kind in turn."""
    return make_location(request.param, request, tmp_path_factory)


@pytest.fixture
def http_location(make_http_server):
    return Server_Location(make_http_server())


class Install:
    """The product's directory and the temporary directory of one test."""

    def __init__(self, root):
        self.base = pathlib.Path(root) / "base"
        self.temp = pathlib.Path(root) / "base" / "Kavrel32.tmp"
        self.base.mkdir(parents=True, exist_ok=True)

    def args(self):
        return ["-app", str(self.base), "-tmp", str(self.temp)]

    def base_files(self):
        """{name: bytes} of the plain files in BaseDir."""
        return files_in(self.base)

    def temp_files(self):
        return files_in(self.temp)


@pytest.fixture
def install(tmp_path):
    return Install(tmp_path)


def files_in(directory):
    directory = pathlib.Path(directory)
    if not directory.is_dir():
        return {}
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir()) if p.is_file()}


def update(norvane, install, location, *args, ini=False, env=None):
    """One run against `location` into `install`; without `ini` a stray settings file is
    never read."""
    words = [] if ini else ["-si"]
    return norvane(*words, "-url", location.url, *install.args(), *args, env=env)


def transcript(location, *lines):
    """The expected console text of a run against one location."""
    return BANNER + "Update from " + location.shown + "\n" + "".join(l + "\n" for l in lines)


def assert_logged(result):
    """The log holds the run's time-stamp line and then exactly the console's text."""
    log = result.log
    assert STAMP.match(log), log[:40]
    assert log[STAMP.match(log).end():] == result.stdout


def mtime(path):
    return int(os.stat(path).st_mtime)


def closed_port():
    """A loopback port on which nothing listens."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def write_ini(directory, general="", servers=(), extra=""):
    """Norvane.ini with ConnectionType 1 (direct), the given servers and sections."""
    lines = ["[General]", "ConnectionType=1", general, "[UpdateServers]"]
    lines += ["url%d=%s" % (i, url) for i, url in enumerate(servers, start=1)]
    text = "\n".join(line for line in lines if line) + "\n" + extra
    (pathlib.Path(directory) / "Norvane.ini").write_text(text)
