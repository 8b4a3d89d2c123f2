"""Retries: a transient failure is tried again, continuing from the bytes received, after a
random wait that honours Retry-After; what the server means (404, 401, 403) is not; a retry
shows in its file's line and nowhere else."""

import os
import random

import pytest

from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (MESSAGE_8, MTIME, Server_Location, closed_port, crc32, transcript,
                            write_ini, write_list)

BIG = random.Random(13).randbytes(300000)
SMALL = b"small" * 200
SERVED = {"big.vdb": BIG, "small.vdb": SMALL}
BROKEN_AT = 100000


def dots(size):
    return "." * ((size + 1023) // 1024)


def run(norvane, tmp_path, install, servers, transfer, general="PrintSize=1"):
    write_ini(tmp_path, general, servers=[s.url for s in servers], extra="[Transfer]\n" + transfer)
    return norvane(*install.args())


def gets(server, name):
    return [q for q in server.requests() if q.get("method") == "GET" and q["path"] == "/" + name]


def test_a_broken_transfer_continues_where_it_stopped_over_http(norvane, tmp_path, install,
                                                                 make_http_server):
    server = make_http_server()
    write_list(server.root, SERVED, mtime=MTIME)
    server.control({"/big.vdb": {"close_after": BROKEN_AT, "times": 1, "method": "GET"}})

    r = run(norvane, tmp_path, install, [server], "Retries=1\n")

    assert r.code == 0, r.stdout
    assert r.stdout == transcript(
        Server_Location(server), "Download file kavrel32.lst [1 kb] . OK",
        "Download new file big.vdb [293 kb] " + dots(BROKEN_AT) + " (retry 1) [293 kb] "
        + "." * (len(dots(len(BIG))) - len(dots(BROKEN_AT))) + " OK",
        "Download new file small.vdb [1 kb] . OK")
    assert install.base_files() == SERVED
    first, second = gets(server, "big.vdb")
    assert "Range" not in first["headers"]
    # No byte twice: the second request starts where the first one's bytes ended, and only
    # while the file is still the one they came from.
    etag = '"%x-%x"' % (MTIME, len(BIG))
    assert (second["headers"]["Range"], second["headers"]["If-Range"]) == (
        "bytes=%d-" % BROKEN_AT, etag)
    assert os.stat(install.base / "big.vdb").st_mtime == MTIME


def test_a_broken_transfer_continues_where_it_stopped_over_ftp(norvane, tmp_path, install,
                                                                make_ftp_server):
    server = make_ftp_server(control={"close_after": {"big.vdb": BROKEN_AT}})
    write_list(server.root, SERVED, mtime=MTIME)

    r = run(norvane, tmp_path, install, [server], "Retries=1\n", general="")

    assert r.code == 0, r.stdout
    assert "Download new file big.vdb " + dots(BROKEN_AT) + " (retry 1) " in r.stdout
    assert install.base_files() == SERVED
    # (REST 0 is the time request's own.) Only after SIZE and MDTM showed the same file again.
    commands = [c for c in server.commands() if c[0] == "RETR" or c[0] == "REST" and c[1] != "0"]
    assert commands == [("RETR", "/kavrel32.lst"), ("RETR", "/big.vdb"),
                        ("REST", str(BROKEN_AT)), ("RETR", "/big.vdb"), ("RETR", "/small.vdb")]


@pytest.mark.parametrize("status, retried", [
    (408, True), (429, True), (500, True), (502, True), (503, True), (504, True),
    (401, False), (403, False), (404, False),
])
def test_transient_statuses_are_retried_and_the_others_are_not(norvane, tmp_path, install,
                                                               make_http_server, status, retried):
    server = make_http_server()
    write_list(server.root, SERVED, mtime=MTIME)
    server.control({"/big.vdb": {"status": status, "times": 1, "method": "GET"}})

    # The budget keeps the waits of this table short.
    r = run(norvane, tmp_path, install, [server], "Retries=2\nRetryBudget=1\n")

    requested = len(gets(server, "big.vdb"))
    if retried:
        assert r.code == 0, r.stdout
        assert "Download new file big.vdb (retry 1) [293 kb] ." in r.stdout
        assert requested == 2
        assert install.base_files() == SERVED
    else:
        assert r.code == 1
        assert r.stdout.endswith("Download new file big.vdb " + MESSAGE_8 + "\n")
        assert "retry" not in r.stdout
        assert requested == 1


def test_retry_after_is_waited_for(norvane, tmp_path, install, make_http_server):
    server = make_http_server()
    write_list(server.root, SERVED, mtime=MTIME)
    server.control({"/small.vdb": {"status": 503, "headers": {"Retry-After": "2"}, "times": 1,
                                   "method": "GET"}})
    r = run(norvane, tmp_path, install, [server], "Retries=1\n")
    assert r.code == 0, r.stdout
    assert "Download new file small.vdb (retry 1) [1 kb] . OK" in r.stdout
    first, second = (q["time"] for q in gets(server, "small.vdb"))
    assert second - first >= 2


def test_a_retry_after_beyond_the_limit_goes_to_the_next_location_at_once(
        norvane, tmp_path, install, make_http_server):
    busy, spare = make_http_server(), make_http_server()
    write_list(busy.root, SERVED, mtime=MTIME)
    write_list(spare.root, SERVED, mtime=MTIME)
    busy.control({"/kavrel32.lst": {"status": 503, "headers": {"Retry-After": "3600"}}})

    r = run(norvane, tmp_path, install, [busy, spare], "Retries=3\n", general="")

    assert r.code == 0, r.stdout
    assert r.stdout.count("retry") == 0
    assert "Download file kavrel32.lst " + MESSAGE_8 + "\nUpdate from " + spare.url in r.stdout
    assert len(gets(busy, "kavrel32.lst")) == 1
    assert install.base_files() == SERVED


def test_the_budget_bounds_the_waiting(norvane, tmp_path, install, make_http_server):
    server = make_http_server()
    write_list(server.root, SERVED, mtime=MTIME)
    # Asked for more than the run may still wait: not retried.
    server.control({"/big.vdb": {"status": 503, "headers": {"Retry-After": "5"}}})

    r = run(norvane, tmp_path, install, [server], "Retries=3\nRetryBudget=4\n")

    assert r.code == 1
    assert "retry" not in r.stdout
    assert len(gets(server, "big.vdb")) == 1


def test_the_list_file_and_the_time_requests_are_retried_each_on_its_own(
        norvane, tmp_path, install, make_http_server):
    server = make_http_server()
    write_list(server.root, SERVED, mtime=MTIME)
    server.control({
        "/kavrel32.lst": {"status": 503, "times": 1, "method": "GET"},
        "/small.vdb": {"status": 503, "times": 1, "method": "HEAD", "last_modified": None},
    })

    r = run(norvane, tmp_path, install, [server], "Retries=1\nRetryBudget=1\n")

    assert r.code == 0, r.stdout
    # The time is asked before the line ends, so that its retry shows in it.
    assert r.stdout == transcript(
        Server_Location(server), "Download file kavrel32.lst (retry 1) [1 kb] . OK",
        "Download new file big.vdb [293 kb] " + dots(len(BIG)) + " OK",
        "Download new file small.vdb [1 kb] . (retry 1) OK")
    assert [q["method"] for q in server.requests() if q["path"] == "/small.vdb"] == [
        "GET", "HEAD", "HEAD"]
    assert os.stat(install.base / "small.vdb").st_mtime == MTIME


def test_a_refused_connection_is_retried_until_the_retries_are_spent(norvane, tmp_path,
                                                                    install):
    url = "http://127.0.0.1:%d/" % closed_port()
    write_ini(tmp_path, servers=[url], extra="[Transfer]\nRetries=2\nRetryBudget=1\n")
    r = norvane(*install.args())
    assert r.code == 11
    assert "Download file kavrel32.lst (retry 1) (retry 2) \nError: communication error\n" in \
        r.stdout


def test_without_retries_a_busy_server_is_final(norvane, tmp_path, install, make_http_server):
    server = make_http_server()
    crcs = write_list(server.root, SERVED, mtime=MTIME)
    assert crcs["big.vdb"] == crc32(BIG)
    server.control({"/big.vdb": {"status": 503, "headers": {"Retry-After": "1"}}})
    r = run(norvane, tmp_path, install, [server], "")
    assert r.code == 1
    assert len(gets(server, "big.vdb")) == 1
