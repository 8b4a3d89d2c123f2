"""Persistent connections: every HTTP request asks for one, the HEADs and GETs of a run share it
while the server keeps it open, a closed one is opened again, and KeepAlive=0 sends exactly the
requests of a program without them."""

import pytest

from update_helpers import install  # noqa: F401 - fixture
from update_helpers import MTIME, Server_Location, transcript, write_ini, write_list

SERVED = {"a.txt": b"alpha\n", "b.txt": b"bravo\n" * 300, "c.txt": b"c"}
AGENT = "Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)"  # the default agent


def headers_of(record):
    return [tuple(pair) for pair in record["header_list"]]


def expected_headers(server, record, keep_alive):
    """The headers of a request in the order sent: the list file's ask caches to revalidate."""
    headers = [("Host", "127.0.0.1:%d" % server.port), ("User-Agent", AGENT),
               ("Accept", "application/octet-stream")]
    if keep_alive:
        headers.append(("Connection", "keep-alive"))
    if record["path"] == "/kavrel32.lst":
        headers.append(("Cache-Control", "max-age=0"))
    return headers


def run(norvane, tmp_path, install, server, transfer=""):
    write_list(server.root, SERVED, mtime=MTIME)
    write_ini(tmp_path, servers=[server.url], extra=transfer)
    return norvane(*install.args())


def test_each_request_asks_to_keep_the_connection_and_the_run_uses_one(
        norvane, tmp_path, install, http_server):
    r = run(norvane, tmp_path, install, http_server)

    assert r.code == 0, r.stdout
    requests = http_server.requests()
    assert [(q["method"], q["path"]) for q in requests] == [
        ("GET", "/kavrel32.lst"), ("HEAD", "/kavrel32.lst"), ("GET", "/a.txt"),
        ("HEAD", "/a.txt"), ("GET", "/b.txt"), ("HEAD", "/b.txt"), ("GET", "/c.txt"),
        ("HEAD", "/c.txt")]
    for q in requests:
        assert q["request_line"].endswith(" HTTP/1.0")
        assert headers_of(q) == expected_headers(http_server, q, keep_alive=True)
    assert {q["connection"] for q in requests} == {requests[0]["connection"]}


def test_keep_alive_off_sends_the_plain_requests_one_connection_each(
        norvane, tmp_path, install, http_server):
    r = run(norvane, tmp_path, install, http_server, "[Transfer]\nKeepAlive=0\n")

    assert r.code == 0, r.stdout
    requests = http_server.requests()
    assert len(requests) == 8
    for q in requests:
        assert headers_of(q) == expected_headers(http_server, q, keep_alive=False)
    assert len({q["connection"] for q in requests}) == 8


@pytest.mark.parametrize("behaviour", [
    {"keep_alive_max": 3},   # closes after three answers without a word
    {"keep_alive": False},   # never keeps a connection
], ids=["closes after some requests", "refuses to keep"])
def test_a_connection_the_server_closes_is_opened_again(norvane, tmp_path, install,
                                                        make_http_server, behaviour):
    server = make_http_server(control={"*": behaviour})
    r = run(norvane, tmp_path, install, server)

    assert r.code == 0, r.stdout
    assert r.stdout == transcript(Server_Location(server), "Download file kavrel32.lst . OK",
                                  "Download new file a.txt . OK",
                                  "Download new file b.txt .. OK",
                                  "Download new file c.txt . OK")
    assert install.base_files() == SERVED
    requests = server.requests()
    assert len(requests) == 8
    per_connection = 3 if "keep_alive_max" in behaviour else 1
    assert len({q["connection"] for q in requests}) == -(-8 // per_connection)


def test_several_transfers_take_the_connections_opened_while_the_list_came(
        norvane, tmp_path, install, make_http_server):
    """The connections for the file stage are opened while the list file arrives, so that its
    transfers begin with their requests: here the list's body waits half a second, and every
    connection the files come over was accepted in that time."""
    files = {"f%02d.vdb" % i: bytes([i]) * (2000 * i + 1) for i in range(30)}
    server = make_http_server(control={"/kavrel32.lst": {"stall_after": 10, "stall": 0.5}})
    write_list(server.root, files, mtime=MTIME)
    write_ini(tmp_path, servers=[server.url], extra="[Transfer]\nTransfers=8\n")

    r = norvane(*install.args())

    assert r.code == 0, r.stdout
    assert install.base_files() == files
    requests = server.requests()
    (listed,) = [q for q in requests if q["path"] == "/kavrel32.lst"]
    used = {q["connection"]: q["accepted"] for q in requests if q["path"] != "/kavrel32.lst"}
    assert len(used) == 8
    assert max(used.values()) < listed["time"] + 0.4


# -- a server that talks out of turn ------------------------------------------------------------

# A whole answer the server sends unasked after its answer for a.txt, on the connection it keeps.
UNASKED = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\nevil"


@pytest.mark.parametrize("transfers", [1, 16])
@pytest.mark.parametrize("crcs", [True, False], ids=["with CRCs", "CRC 0"])
def test_bytes_sent_after_a_complete_answer_are_never_taken_for_the_next(
        norvane, tmp_path, install, make_http_server, transfers, crcs):
    """A connection with bytes waiting that nobody asked for is never used again: each file
    comes with its own answer, whether the list checks it (CRC 0 is never checked) or not."""
    files = {"f%02d.txt" % i: b"file %d\n" % i for i in range(40)}
    server = make_http_server(control={"*": {"trailing": UNASKED, "trailing_delay": 0}})
    write_list(server.root, files, mtime=MTIME,
               crcs=None if crcs else {name: "0" for name in files})
    write_ini(tmp_path, servers=[server.url],
              extra="[Transfer]\nTransfers=%d\n" % transfers)

    r = norvane("-st", *install.args())

    assert r.code == 0, r.stdout
    assert install.base_files() == files
    # After each answer the server spoke out of turn: no connection carried a second request.
    connections = [q["connection"] for q in server.requests()]
    assert len(connections) == len(set(connections)) == len(files) + 1


@pytest.mark.parametrize("transfers", [1, 16])
def test_over_tls_too_bytes_sent_unasked_are_never_taken_for_an_answer(
        norvane, tmp_path, install, make_https_server, certificates, transfers):
    files = {"f%02d.txt" % i: b"file %d\n" % i for i in range(40)}
    server = make_https_server(control={"*": {"trailing": UNASKED, "trailing_delay": 0}})
    write_list(server.root, files, mtime=MTIME, crcs={name: "0" for name in files})
    write_ini(tmp_path, servers=[server.url],
              extra="[Transfer]\nTransfers=%d\n[Trust]\nCaFile=%s\n"
              % (transfers, certificates / "ca.pem"))

    r = norvane("-st", *install.args())

    assert r.code == 0, r.stdout
    assert install.base_files() == files
    connections = [q["connection"] for q in server.requests()]
    assert len(connections) == len(set(connections)) == len(files) + 1


def test_keep_alive_off_never_reuses_a_connection_the_server_keeps(
        norvane, tmp_path, install, make_http_server):
    server = make_http_server(control={"*": {"keep_alive": "always"}})
    r = run(norvane, tmp_path, install, server, "[Transfer]\nKeepAlive=0\n")

    assert r.code == 0, r.stdout
    requests = server.requests()
    assert len(requests) == 8
    assert len({q["connection"] for q in requests}) == 8

@pytest.mark.parametrize("transfers", [1, 16])
def test_every_request_may_reconnect_after_a_dead_kept_connection(
        norvane, tmp_path, install, make_http_server, transfers):
    """A server that gives up each kept connection after two answers, just as the next request
    comes: every request that meets such a connection is sent again on a new one, however
    many did so before it in the run."""
    files = {"f%03d.vdb" % i: b"%d\n" % i for i in range(120)}
    server = make_http_server(control={"*": {"drop_after": 2}})
    write_list(server.root, files, mtime=MTIME)
    write_ini(tmp_path, servers=[server.url], extra="[Transfer]\nTransfers=%d\n" % transfers)

    r = norvane(*install.args())

    assert r.code == 0, r.stdout
    assert install.base_files() == files
    requests = server.requests()
    per_connection = {}
    for q in requests:
        per_connection[q["connection"]] = per_connection.get(q["connection"], 0) + 1
    # Connections did die under requests, many more times than libcurl's five in a row.
    assert sum(count > 2 for count in per_connection.values()) > 10
