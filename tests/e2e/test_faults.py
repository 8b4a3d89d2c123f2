"""Faults that servers, networks and settings files produce: each run ends with its message and
code, and leaves the installation as it was unless a file was rightly installed."""

import os
import random
import subprocess
import time

import pytest

from conftest import BINARY
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (BANNER, LIST_NAME, MESSAGE_7, MESSAGE_8, Dir_Location,
                            Server_Location, files_in, transcript, update, write_ini, write_list)

WRONG_ID = "Error: wrong id of connections\n"
STALL_TIMEOUT = "2"
# Far above what a run needs and far below what hanging on to the stalled server would take.
STALL_RUN_LIMIT = 30.0

SERVED = {"a.txt": b"alpha\n", "b.txt": bytes(range(256)) * 20, "c.txt": b"charlie\n"}
# What the installation held before the run; a failed run must leave exactly this.
OLD = {"a.txt": b"old alpha\n", "c.txt": b"old charlie\n"}


def announce(url):
    return "Update from %s\n" % url


def make_server(request, kind, **options):
    return Server_Location(request.getfixturevalue("make_%s_server" % kind)(**options))


# -- list stage: a location that fails hands over to the next one ------------------------------

@pytest.mark.parametrize("kind, options, control, message", [
    ("http", {}, {"/kavrel32.lst": {"close_after": 10}}, MESSAGE_7),
    ("ftp", {}, {"close_after": {LIST_NAME: 10}}, MESSAGE_7),
    ("http", {}, {"/kavrel32.lst": {"stall": 3600}}, MESSAGE_7),
    ("http", {}, {"/kavrel32.lst": {"stall_after": 10}}, MESSAGE_7),
    ("http", {}, {"/kavrel32.lst": {"redirect": "/loop"}, "/loop": {"redirect": "/kavrel32.lst"}},
     MESSAGE_7),
    ("http", {}, {"/kavrel32.lst": {"status": 403}}, MESSAGE_8),
    ("http", {}, {"/kavrel32.lst": {"status": 500}}, MESSAGE_8),
    # The log-in is part of connecting, before the list file is asked for.
    ("ftp", {"refuse_login": True}, {}, MESSAGE_7),
    ("ftp", {}, {"vanish": [LIST_NAME]}, MESSAGE_8),
], ids=["http cut", "ftp cut", "stall before answer", "stall midway", "redirect loop", "403",
        "500", "ftp login refused", "ftp vanished"])
def test_failing_first_location_hands_over_to_the_second(norvane, request, tmp_path, install,
                                                         kind, options, control, message):
    first = make_server(request, kind, **options)
    write_list(first.root, {"a.txt": b"wrong location\n"})
    first.control(control)
    second = Dir_Location(tmp_path / "second")
    write_list(second.root, {"a.txt": b"alpha\n"})
    write_ini(tmp_path, servers=[first.url, second.url])

    started = time.monotonic()
    r = norvane(*install.args(), env={"NORVANE_TIMEOUT": STALL_TIMEOUT})

    assert time.monotonic() - started < STALL_RUN_LIMIT
    assert r.code == 0
    head = BANNER + announce(first.url)
    if not options.get("refuse_login"):
        head += "Download file kavrel32.lst "
    tail = message + "\n" + announce(second.shown) + "Download file kavrel32.lst . OK\n" \
        + "Download new file a.txt . OK\n"
    assert r.stdout.startswith(head) and r.stdout.endswith(tail), r.stdout
    # Only the dots of what arrived before the fault stand between the two.
    assert set(r.stdout[len(head):-len(tail)]) <= {"."}
    assert install.base_files() == {"a.txt": b"alpha\n"}
    assert not install.temp.exists()


def test_refusing_proxy_is_a_communication_error(norvane, tmp_path, install, make_proxy,
                                                 http_server):
    proxy = make_proxy(refuse=True)
    write_list(http_server.root, SERVED)
    (tmp_path / "Norvane.ini").write_text(
        "[General]\nConnectionType=2\n[Proxy]\nProxy=127.0.0.1:%d\n[UpdateServers]\nurl1=%s\n"
        % (proxy.port, http_server.url))

    r = norvane(*install.args())

    assert r.code == 11
    assert r.stdout == (BANNER + announce(http_server.url) + "Download file kavrel32.lst "
                        + MESSAGE_7 + "\n")
    assert proxy.requests() and all(q["refused"] for q in proxy.requests())
    assert http_server.requests() == []
    assert install.base_files() == {}


# -- file stage: every failure ends the run, and BaseDir stays as it was ------------------------

def serve_with_fault(request, install, kind, control):
    location = make_server(request, kind)
    write_list(location.root, SERVED)
    location.control(control)
    for name, data in OLD.items():
        (install.base / name).write_bytes(data)
    return location


@pytest.mark.parametrize("kind, control", [
    ("ftp", {"close_after": {"b.txt": 1000}}),
    ("http", {"/b.txt": {"stall": 3600}}),
    ("http", {"/b.txt": {"stall_after": 1000}}),
    ("ftp", {"close_after": {"b.txt": 0}}),
    ("http", {"/b.txt": {"redirect": "/b2"}, "/b2": {"redirect": "/b.txt"}}),
], ids=["ftp cut", "stall before answer", "stall midway", "ftp cut at once", "redirect loop"])
def test_communication_error_on_a_listed_file_installs_nothing(norvane, request, install, kind,
                                                              control):
    location = serve_with_fault(request, install, kind, control)
    started = time.monotonic()
    r = update(norvane, install, location, env={"NORVANE_TIMEOUT": STALL_TIMEOUT})
    assert time.monotonic() - started < STALL_RUN_LIMIT
    assert r.code == 2
    head = transcript(location, "Download file kavrel32.lst . OK", "Download new file a.txt . OK") \
        + "Download new file b.txt "
    assert r.stdout.startswith(head) and r.stdout.endswith(MESSAGE_7 + "\n"), r.stdout
    assert set(r.stdout[len(head):-len(MESSAGE_7 + "\n")]) <= {"."}
    assert install.base_files() == OLD
    temp = install.temp_files()
    assert sorted(temp) in (["a.txt", "kavrel32.lst"], ["a.txt", "b.txt", "kavrel32.lst"])
    assert temp["a.txt"] == SERVED["a.txt"]
    assert len(temp.get("b.txt", b"")) < len(SERVED["b.txt"])


@pytest.mark.parametrize("kind, control", [
    ("http", {"/b.txt": {"status": 403}}),
    ("http", {"/b.txt": {"status": 500}}),
    ("ftp", {"vanish": ["b.txt"]}),
], ids=["403", "500", "ftp vanished"])
@pytest.mark.parametrize("skip", [False, True], ids=["", "-sn"])
def test_refused_listed_file_counts_as_missing(norvane, request, install, kind, control, skip):
    location = serve_with_fault(request, install, kind, control)
    r = update(norvane, install, location, *(["-sn"] if skip else []))
    lines = ["Download file kavrel32.lst . OK", "Download new file a.txt . OK"]
    if skip:
        assert r.code == 0
        assert r.stdout == transcript(location, *lines, "Download new file b.txt dosn't exists",
                                      "Download new file c.txt . OK")
        assert install.base_files() == {"a.txt": SERVED["a.txt"], "c.txt": SERVED["c.txt"]}
        assert not install.temp.exists()
    else:
        assert r.code == 1
        assert r.stdout == transcript(location, *lines, "Download new file b.txt " + MESSAGE_8)
        assert install.base_files() == OLD
        assert sorted(install.temp_files()) == ["a.txt", "kavrel32.lst"]


# -- inputs of any size and shape ------------------------------------------------------------

MILLION = 1_000_000
# Generous: the entries themselves take some tens of megabytes; what must never happen is the
# list file or the output being held whole several times over.
PEAK_RSS_LIMIT_KB = 300 * 1024


def test_list_file_of_a_million_lines_finishes_in_bounded_memory(tmp_path, install, http_server):
    last = write_list(http_server.root, {"last.txt": b"last\n"})["last.txt"]
    # Programs are never fetched by the default rules, so each line makes an entry that the run
    # passes over without touching a file.
    with open(http_server.root / LIST_NAME, "w") as listing:
        listing.writelines("+f%07d.exe,%08x\n" % (i, i) for i in range(MILLION - 1))
        listing.write("+last.txt,%08x\n" % last)
    out_path = tmp_path / "stdout.txt"
    env = {"TZ": "UTC", "PATH": "/usr/bin:/bin", "NORVANE_TIMEOUT": "5"}
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([str(BINARY), "-si", "-url", http_server.url, *install.args()],
                                cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            if proc.returncode is None and proc.poll() is None:
                proc.kill()
                proc.wait()
    proc.returncode = os.waitstatus_to_exitcode(status)

    assert proc.returncode == 0
    text = out_path.read_bytes().decode("latin-1")
    assert text.endswith(" OK\nDownload new file last.txt . OK\n"), text[-200:]
    assert install.base_files() == {"last.txt": b"last\n"}
    assert usage.ru_maxrss < PEAK_RSS_LIMIT_KB, usage.ru_maxrss


def junk(seed, size):
    return random.Random(seed).randbytes(size)


@pytest.mark.parametrize("content, message, code", [
    (junk(1, 64 * 1024), WRONG_ID, 11),
    (junk(2, 1024 * 1024).replace(b"\n", b"\0"), WRONG_ID, 11),
    (b"\xff\xfe" + junk(3, 4096), WRONG_ID, 11),
    (b"[General]\nConnectionType=\x00\xff\x01\n", WRONG_ID, 11),
    (b"[General]\nConnectionType=1\nPrintSize=\xff\xfe\x00\n",
     "Error: unknow symbol in parameter PrintSize\n", 10),
    (b"[General]\nConnectionType=1\n" + junk(4, 64 * 1024), None, 0),
], ids=["junk", "one long line with NULs", "UTF-16 mark and junk", "junk connection type",
        "junk flag", "junk after good settings"])
def test_settings_file_of_binary_junk(norvane, tmp_path, content, message, code):
    mirror = Dir_Location(tmp_path / "mirror")
    write_list(mirror.root, {"a.txt": b"alpha\n"})
    (tmp_path / "Norvane.ini").write_bytes(content)
    r = norvane("-url", mirror.url)
    assert r.code == code
    assert r.stderr == ""
    if code == 0:
        assert r.stdout == transcript(mirror, "Download file kavrel32.lst . OK",
                                      "Download new file a.txt . OK")
        assert (tmp_path / "a.txt").read_bytes() == b"alpha\n"
    else:
        assert r.stdout == BANNER + message
        assert not (tmp_path / "a.txt").exists()
        assert not (tmp_path / "Kavrel32.tmp").exists()


# -- a new mirror ------------------------------------------------------------------------------

@pytest.mark.parametrize("complete", [True, False], ids=["complete", "file missing"])
def test_base_dir_that_does_not_exist_is_made_when_the_first_file_arrives(norvane, tmp_path,
                                                                          complete):
    mirror = Dir_Location(tmp_path / "mirror")
    write_list(mirror.root, {"a.txt": b"alpha\n", "b.vdb": b"bravo\n"})
    if not complete:
        (mirror.root / "b.vdb").unlink()
    base = tmp_path / "new" / "deeper" / "base"
    temp = tmp_path / "temp"
    r = norvane("-si", "-url", mirror.url, "-app", str(base), "-tmp", str(temp), "-sl")
    lines = ["Download file kavrel32.lst . OK", "Download new file a.txt . OK"]
    if complete:
        assert r.code == 0
        assert r.stdout == transcript(mirror, *lines, "Download new file b.vdb . OK")
        assert files_in(base) == {"a.txt": b"alpha\n", "b.vdb": b"bravo\n",
                                  LIST_NAME: (mirror.root / LIST_NAME).read_bytes()}
        assert not temp.exists()
    else:
        assert r.code == 1
        assert r.stdout == transcript(mirror, *lines, "Download new file b.vdb " + MESSAGE_8)
        # Nothing was installed, so nothing was made.
        assert not (tmp_path / "new").exists()
