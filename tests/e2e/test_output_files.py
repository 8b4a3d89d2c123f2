"""-rp FILE and -mt FILE write only a regular file or a new name: anything else that stands at
FILE is refused at the start, before any request, with one line and code 9, and left as it
was. "-" writes to standard output after the run, the transcript then on standard error."""

import json
import os
import socket
import stat

import pytest

from report_helpers import VALIDATOR
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import BANNER, Server_Location, assert_logged, update, write_list


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(str(path))
    return sock


def make_device(path):
    # The null device's numbers: as root, a rename over it would have replaced the device.
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs root")


def make_directory(path):
    path.mkdir()


def make_link_to_file(path):
    (path.parent / "real.json").write_text("kept\n")
    path.symlink_to(path.parent / "real.json")


def make_dangling_link(path):
    path.symlink_to(path.parent / "nowhere.json")


TARGETS = {
    "fifo": (make_fifo, "a FIFO"),
    "socket": (make_socket, "a socket"),
    "device": (make_device, "a device"),
    "directory": (make_directory, "a directory"),
    "link to a file": (make_link_to_file, "a symbolic link"),
    "dangling link": (make_dangling_link, "a symbolic link"),
}


def kind(path):
    return stat.S_IFMT(os.lstat(path).st_mode)


@pytest.mark.parametrize("switch", ["-rp", "--report", "-mt", "--metrics"])
@pytest.mark.parametrize("target", sorted(TARGETS))
def test_only_a_regular_file_or_a_new_name_is_written(norvane, tmp_path, install, http_server,
                                                      switch, target):
    location = Server_Location(http_server)
    write_list(http_server.root, {"a.txt": b"alpha\n"})
    path = tmp_path / "out"
    make, words = TARGETS[target]
    held = make(path)
    before = kind(path)
    try:
        r = update(norvane, install, location, switch, str(path))
    finally:
        if held is not None:
            held.close()
    assert r.code == 9
    assert r.stdout == BANNER + "Error: cannot write %s: %s, not a regular file\n" % (path, words)
    assert_logged(r)
    assert location.requests() == []
    assert kind(path) == before
    if target == "link to a file":
        assert (tmp_path / "real.json").read_text() == "kept\n"
    assert not (install.base / "a.txt").exists()


@pytest.mark.parametrize("switch", ["-rp", "-mt"])
def test_a_regular_file_and_a_new_name_are_written(norvane, tmp_path, install, http_server,
                                                   switch):
    location = Server_Location(http_server)
    write_list(http_server.root, {"a.txt": b"alpha\n"})
    old = tmp_path / "old"
    old.write_text("before\n")
    for path in [old, tmp_path / "new"]:
        r = update(norvane, install, location, switch, str(path))
        assert r.code == 0, r.stdout
        assert path.is_file() and path.read_text() != "before\n"


def test_report_to_standard_output_moves_the_transcript_to_standard_error(norvane, install,
                                                                           http_server):
    location = Server_Location(http_server)
    write_list(http_server.root, {"a.txt": b"alpha\n", "b.txt": b"beta\n"})
    (install.base / "b.txt").write_bytes(b"old\n")
    r = update(norvane, install, location, "-rp", "-")
    assert r.code == 0
    report = json.loads(r.stdout)
    VALIDATOR.validate(report)
    assert [(e["name"], e["action"]) for e in report["entries"]] == [("a.txt", "installed"),
                                                                   ("b.txt", "installed")]
    assert r.stderr.startswith(BANNER) and "Download new file b.txt" in r.stderr
    # The log is the transcript as ever, and never holds the report.
    log = r.log
    assert log[log.index(BANNER):] == r.stderr


def test_report_to_standard_output_of_a_failed_run(norvane, install, http_server):
    location = Server_Location(http_server)
    write_list(http_server.root, {"a.txt": b"alpha\n"}, crcs={"a.txt": 0x12345678})
    r = update(norvane, install, location, "--report", "-")
    assert r.code == 4
    report = json.loads(r.stdout)
    assert report["result"] == 4 and report["entries"][0]["action"] == "failed"
    assert "CRC Error" in r.stderr and "Error: CRC of downloaded file" in r.stderr
