"""-pb: on a terminal (a pseudo-terminal here) each download is one line updated in place, and
the log keeps its dots exactly; without a terminal nothing changes."""

import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios

import pytest

from conftest import BINARY
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import STAMP, Install, Server_Location, update, write_list

BIG = bytes(range(256)) * 1200  # 300 KiB: 300 dots without -pb
ERASE = "\033[K"


def run_on_terminal(args, cwd, columns, timeout=60):
    """Runs norvane with a pseudo-terminal `columns` wide as its console; gives the exit code
    and what the terminal received, line ends as the program wrote them."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    env = {"TZ": "UTC", "PATH": "/usr/bin:/bin", "NORVANE_TIMEOUT": "5"}
    proc = subprocess.Popen([str(BINARY), *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=slave)
    os.close(slave)
    received = b""
    try:
        while select.select([master], [], [], timeout)[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the program closed its end
                break
            if not chunk:
                break
            received += chunk
    finally:
        os.close(master)
        code = proc.wait(timeout=timeout)
    return code, received.decode("latin-1").replace("\r\n", "\n")


@pytest.fixture
def slow_location(http_server):
    write_list(http_server.root, {"big.vdb": BIG, "small.txt": b"small\n"})
    # A pause a third of the way through, so that the bar is drawn while the file runs.
    http_server.control({"/big.vdb": {"stall_after": 100000, "stall": 0.6}})
    return Server_Location(http_server)


@pytest.mark.parametrize("columns", [100, 36])
def test_bar_replaces_the_dots_on_a_terminal_and_the_log_keeps_them(norvane, tmp_path, install,
                                                                     slow_location, columns):
    code, screen = run_on_terminal(["-si", "-url", slow_location.url, *install.args(), "-pb"],
                                   tmp_path, columns)
    assert code == 0, screen
    lines = screen.split("\n")
    big = next(line for line in lines if line.startswith("Download new file big.vdb"))
    states = big.split("\r")
    # Every state drawn while the file ran fits the terminal's width, and erases what an
    # earlier, longer one left.
    for state in states[1:-1]:
        assert state.endswith(ERASE) and len(state) - len(ERASE) <= columns - 1, state
    assert any(re.search(r" of 300\.0 KiB  \d\d%  .*/s  0:0\d left", s) for s in states) \
        or columns < 60, states
    final = states[-1]
    assert re.fullmatch(r"Download new file big\.vdb 300\.0 KiB 100%  \S+ \S+/s  in 0:0\d"
                        + re.escape(ERASE) + " OK", final), final
    assert ".." not in screen.replace("...", "")  # no dots; an ellipsis may cut a long line

    log = (tmp_path / "Norvane.log").read_text(encoding="latin-1")
    expected = update(norvane, Install(tmp_path / "plain"), slow_location)
    assert STAMP.match(log) and log[STAMP.match(log).end():] == expected.stdout
    assert "." * 300 + " OK\n" in expected.stdout


def test_without_a_terminal_the_bar_changes_nothing(norvane, tmp_path, slow_location):
    runs = [update(norvane, Install(tmp_path / name), slow_location, *words)
            for name, words in [("plain", []), ("bar", ["-pb"])]]
    assert runs[0].code == runs[1].code == 0
    assert runs[0].stdout == runs[1].stdout
