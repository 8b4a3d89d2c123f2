"""FileFailover: a file that fails at the location in use comes from the next location of the
server list that serves the same list file, byte for byte, shown in one line that names it."""

import pytest

from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (MESSAGE_7, MESSAGE_9, MTIME, Server_Location, transcript, write_ini,
                            write_list)

SERVED = {"a.vdb": b"alpha" * 300, "b.vdb": b"bravo" * 300, "c.vdb": b"c"}


def run(norvane, tmp_path, install, servers, transfer="FileFailover=1\n"):
    write_ini(tmp_path, servers=[s.url for s in servers], extra="[Transfer]\n" + transfer)
    return norvane(*install.args())


def requested(server):
    return [(q["method"], q["path"]) for q in server.requests()]


@pytest.mark.parametrize("failure, behaviour", [
    ("broken", {"/b.vdb": {"close_after": 100}}),
    ("missing", {"/b.vdb": {"status": 404}}),
    ("busy for an hour", {"/b.vdb": {"status": 503, "headers": {"Retry-After": "3600"}}}),
    ("corrupt", {"/b.vdb": {"content": "bravo" * 299 + "BRAVO"}}),
])
def test_a_file_that_fails_comes_from_the_next_location_with_the_same_list(
        norvane, tmp_path, install, make_http_server, failure, behaviour):
    first, dead, second = make_http_server(), make_http_server(), make_http_server()
    for server in (first, second):
        write_list(server.root, SERVED, mtime=MTIME)
    dead.stop()
    first.control(behaviour)

    r = run(norvane, tmp_path, install, [first, dead, second],
            "FileFailover=1\nRetries=2\n" if failure == "busy for an hour" else "FileFailover=1\n")

    assert r.code == 0, r.stdout
    lines = r.stdout.splitlines()[1:]
    assert lines[:4] == ["Update from " + first.url, "Download file kavrel32.lst . OK",
                         "Download new file a.vdb .. OK", lines[3]]
    assert lines[3].startswith("Download new file b.vdb ")
    # The unreachable location is passed over; the line names where the file comes from. A
    # broken file goes on after the byte where it broke, the same file being there too.
    rest = "." if failure == "broken" else ".."
    assert lines[4:] == ["Download new file b.vdb from %s %s OK" % (second.url, rest),
                         "Download new file c.vdb . OK"]
    assert "retry" not in r.stdout
    assert install.base_files() == SERVED
    # The list is compared first, then only the file that failed is asked for.
    assert requested(second) == [("GET", "/kavrel32.lst"), ("GET", "/b.vdb"), ("HEAD", "/b.vdb")]
    ranges = [q["headers"].get("Range") for q in second.requests() if q["path"] == "/b.vdb"]
    assert ranges[0] == ("bytes=100-" if failure == "broken" else None)


def test_a_location_with_another_list_is_not_used(norvane, tmp_path, install, make_http_server):
    first, other = make_http_server(), make_http_server()
    write_list(first.root, SERVED, mtime=MTIME)
    write_list(other.root, dict(SERVED, **{"d.vdb": b"d"}), mtime=MTIME)
    first.control({"/b.vdb": {"close_after": 100}})

    r = run(norvane, tmp_path, install, [first, other])

    assert r.code == 2
    assert r.stdout.endswith("Download new file b.vdb ." + MESSAGE_7 + "\n")
    assert requested(other) == [("GET", "/kavrel32.lst")]
    assert install.base_files() == {}


def test_when_every_location_fails_the_last_failure_is_reported(norvane, tmp_path, install,
                                                                make_http_server):
    first, second = make_http_server(), make_http_server()
    for server in (first, second):
        write_list(server.root, SERVED, mtime=MTIME, crcs={"c.vdb": 0x1234})

    r = run(norvane, tmp_path, install, [first, second])

    assert r.code == 4
    assert r.stdout == transcript(
        Server_Location(first), "Download file kavrel32.lst . OK", "Download new file a.vdb .. OK",
        "Download new file b.vdb .. OK", "Download new file c.vdb .",
        "Download new file c.vdb from %s .CRC Error" % second.url, MESSAGE_9)


def test_without_failover_the_second_location_is_not_asked(norvane, tmp_path, install,
                                                            make_http_server):
    first, second = make_http_server(), make_http_server()
    for server in (first, second):
        write_list(server.root, SERVED, mtime=MTIME)
    first.control({"/b.vdb": {"status": 404}})
    r = run(norvane, tmp_path, install, [first, second], "")
    assert r.code == 1
    assert second.requests() == []
