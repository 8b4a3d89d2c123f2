"""Redirects from an HTTP location stay on HTTP or HTTPS: any other scheme is a communication
error."""

import pytest

from update_helpers import http_location, install  # noqa: F401 - fixtures
from update_helpers import (LIST_NAME, MESSAGE_7, MTIME, QUICK_DONE, transcript, update,
                            write_list)

SERVED = {"a.txt": b"alpha\n", "b.txt": b"bravo\n"}
OLD = {"a.txt": b"old alpha\n", "b.txt": b"old bravo\n"}


@pytest.fixture
def elsewhere(make_ftp_server, make_http_server):
    """The same files on an FTP server and on a second HTTP server, as redirect targets."""
    servers = {"ftp": make_ftp_server(), "http": make_http_server()}
    for server in servers.values():
        write_list(server.root, SERVED, mtime=MTIME)
    return servers


@pytest.mark.parametrize("target, name, args, code, lines", [
    ("ftp", LIST_NAME, (), 11, ["Download file kavrel32.lst " + MESSAGE_7]),
    ("ftp", LIST_NAME, ("-qu",), 11, ["Download file kavrel32.lst " + MESSAGE_7]),
    ("ftp", "b.txt", (), 2, ["Download file kavrel32.lst . OK", "Download new file a.txt . OK",
                             "Download new file b.txt " + MESSAGE_7]),
    ("http", LIST_NAME, (), 0, ["Download file kavrel32.lst . OK", "Download new file a.txt . OK",
                                "Download new file b.txt . OK"]),
    ("http", LIST_NAME, ("-qu",), 0, [QUICK_DONE]),
], ids=["list to ftp", "quick check to ftp", "file to ftp", "list to http", "quick check to http"])
def test_a_redirect_leaves_http_only_for_http(norvane, install, http_location, elsewhere,
                                             target, name, args, code, lines):
    write_list(http_location.root, SERVED, mtime=MTIME)
    if "-qu" in args:
        # the quick check compares against a kept list of the same time
        norvane("-si", "-url", http_location.url, "-sl", *install.args())
        http_location.server.clear_requests()
    for old_name, data in OLD.items():
        (install.base / old_name).write_bytes(data)
    http_location.control({"/" + name: {"redirect": elsewhere[target].url + name}})

    r = update(norvane, install, http_location, *args)

    assert r.code == code, r.stdout
    assert r.stdout == transcript(http_location, *lines)
    if target == "ftp":
        assert elsewhere["ftp"].commands() == []
        assert {k: v for k, v in install.base_files().items() if k in OLD} == OLD
    else:
        assert elsewhere["http"].requests()


def test_a_redirect_through_a_proxy_stays_on_http(norvane, tmp_path, install, http_location,
                                                  elsewhere, make_proxy):
    proxy = make_proxy()
    write_list(http_location.root, SERVED)
    http_location.control({"/b.txt": {"redirect": elsewhere["ftp"].url + "b.txt"}})
    (tmp_path / "Norvane.ini").write_text(
        "[General]\nConnectionType=2\n[Proxy]\nProxy=%s\n[UpdateServers]\nurl1=%s\n"
        % (proxy.host, http_location.url))

    r = norvane(*install.args())

    assert r.code == 2
    assert r.stdout.endswith("Download new file b.txt " + MESSAGE_7 + "\n"), r.stdout
    assert [q["target"] for q in proxy.requests()][-1] == http_location.url + "b.txt"
    assert elsewhere["ftp"].commands() == []
