"""Time bounds: every answer must come at MinRate bytes a second on average over each window of
the stall time-out (NORVANE_TIMEOUT scales the window for these tests), and RunDeadline ends a
run that takes longer with a communication error, installing nothing."""

import time

import pytest

from update_helpers import install  # noqa: F401 - fixture
from update_helpers import MESSAGE_7, MTIME, write_ini, write_list

SMALL = {"a.txt": b"alpha\n"}


def reason_of(r):
    return next(l for l in r.stdout.splitlines() if l.startswith("Reason: "))[len("Reason: "):]


@pytest.mark.parametrize("settings, code, reason", [
    ("", 2, "slower than 1024 bytes/s over 2 s"),
    ("MinRate=500\n", 0, None),
    ("MinRate=0\n", 0, None),
], ids=["default floor", "a lower floor", "no floor"])
def test_a_file_that_trickles_in_fails_as_a_stall(norvane, tmp_path, install, make_http_server,
                                                   settings, code, reason):
    # 600 bytes a second for five seconds: never a stall, and below the default floor.
    files = dict(SMALL, **{"slow.vdb": bytes(3000)})
    server = make_http_server(control={"/slow.vdb": {"rate": 600, "method": "GET"}})
    write_list(server.root, files, mtime=MTIME)
    write_ini(tmp_path, servers=[server.url], extra="[Transfer]\n" + settings)

    started = time.monotonic()
    r = norvane("-vr", *install.args(), env={"NORVANE_TIMEOUT": "2"}, timeout=60)

    assert r.code == code, r.stdout
    if reason is None:
        assert install.base_files() == files
        return
    assert reason_of(r) == reason
    assert r.stdout.endswith(MESSAGE_7.rstrip("\n") + "\nReason: " + reason + "\n\n")
    assert install.base_files() == {}
    # The first window of two seconds decided it.
    assert time.monotonic() - started < 4.5


@pytest.mark.parametrize("stage", ["list", "files"])
def test_past_its_deadline_the_run_ends_with_a_communication_error(
        norvane, tmp_path, install, make_http_server, stage):
    """With no floor, a trickle would go on for a minute: RunDeadline=2 ends the run, and no
    other location is tried once it has passed."""
    slow = make_http_server(control={"/kavrel32.lst" if stage == "list" else "/b.vdb":
                                     {"rate": 1000, "method": "GET"}})
    fast = make_http_server()
    files = {"a.txt": b"alpha\n", "b.vdb": bytes(60000)}
    for server in (slow, fast):
        write_list(server.root, files, mtime=MTIME)
    if stage == "list":
        # The list itself trickles: a minute's worth of it.
        (slow.root / "kavrel32.lst").write_bytes(
            (slow.root / "kavrel32.lst").read_bytes() + b"\n" * 60000)
    write_ini(tmp_path, servers=[slow.url, fast.url],
              extra="[Transfer]\nMinRate=0\nRunDeadline=2\nFileFailover=1\n")

    started = time.monotonic()
    r = norvane("-vr", *install.args(), timeout=60)

    assert r.code == 2, r.stdout
    assert time.monotonic() - started < 5
    assert reason_of(r) == "the run's deadline of 2 s passed"
    assert r.stdout.count("Update from ") == 1
    assert fast.requests() == []
    assert install.base_files() == {}
