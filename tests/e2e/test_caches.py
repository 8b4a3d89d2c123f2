"""Caches between the program and the location: the list file is always revalidated, listed files
stay cacheable, and a listed file that fails its check after coming through a proxy is fetched
once more past every cache."""

import os
import time
import urllib.parse

import pytest

from update_helpers import http_location, install  # noqa: F401 - fixtures
from squid_proxy import SQUID, Squid
from update_helpers import LIST_NAME, MESSAGE_9, MTIME, Server_Location, transcript, write_list

SERVED = {"a.txt": b"alpha\n", "b.txt": b"bravo\n"}
REVALIDATE = {"Cache-Control": "max-age=0"}
RELOAD = {"Cache-Control": "no-cache", "Pragma": "no-cache"}


def requested_name(record):
    """The file name an HTTP request asks for, directly or from a proxy (FTP: "%2Fname")."""
    target = record.get("target", record.get("path"))
    return urllib.parse.unquote(target).rsplit("/", 1)[-1]


def cache_headers(record):
    return {k: v for k, v in record["headers"].items() if k in ("Cache-Control", "Pragma")}


def settings(directory, connection_type, proxy, location):
    text = "[General]\nConnectionType=%d\n" % connection_type
    if connection_type == 2:
        text += "[Proxy]\nProxy=%s\n" % proxy.host
    (directory / "Norvane.ini").write_text(text + "[UpdateServers]\nurl1=%s\n" % location.url)


# FTP asks for its files in HTTP only through a proxy.
@pytest.mark.parametrize("kind, connection_type", [
    ("http", 1), ("http", 2), ("http", 0), ("ftp", 2), ("ftp", 0),
], ids=["http direct", "http named proxy", "http environment's proxy", "ftp named proxy",
        "ftp environment's proxy"])
def test_the_list_file_is_revalidated_and_listed_files_stay_cacheable(
        norvane, request, tmp_path, install, make_proxy, kind, connection_type):
    location = Server_Location(request.getfixturevalue("make_%s_server" % kind)())
    write_list(location.root, SERVED, mtime=MTIME)
    proxy = make_proxy()
    settings(tmp_path, connection_type, proxy, location)
    env = {"http_proxy": proxy.url, "ftp_proxy": proxy.url} if connection_type == 0 else {}
    (install.base / LIST_NAME).write_bytes(b"+older,0\n")

    r = norvane(*install.args(), "-qu", env=env)

    assert r.code == 0, r.stdout
    assert install.base_files() == dict(SERVED, **{LIST_NAME: (location.root / LIST_NAME)
                                                   .read_bytes()})
    # What a cache sees: the proxy's record, or the origin's on a direct line.
    seen = proxy.requests() if connection_type != 1 else location.requests()
    by_name = {}
    for q in seen:
        name = requested_name(q)
        by_name.setdefault(name, []).append((q["method"], cache_headers(q)))
    assert by_name[LIST_NAME] == [("HEAD", REVALIDATE), ("GET", REVALIDATE), ("HEAD", REVALIDATE)]
    for name in SERVED:
        assert by_name[name] == [("GET", {}), ("HEAD", {})]


@pytest.mark.parametrize("kind", ["http", "ftp"])
@pytest.mark.parametrize("connection_type, env, through_proxy", [
    (2, {}, True),
    (2, {"no_proxy": "*"}, True),
    (0, {"http_proxy": "proxy", "ftp_proxy": "proxy"}, True),
    (0, {"all_proxy": "proxy"}, True),
    (0, {"http_proxy": "proxy", "ftp_proxy": "proxy", "no_proxy": "127.0.0.1"}, False),
    (0, {}, False),
    (1, {"http_proxy": "proxy", "ftp_proxy": "proxy"}, False),
], ids=["2", "2 no_proxy", "0 proxy", "0 all_proxy", "0 no_proxy", "0 none", "1"])
def test_a_mismatch_through_a_proxy_is_fetched_once_more_past_the_caches(
        norvane, request, tmp_path, install, make_proxy, kind, connection_type, env,
        through_proxy):
    location = Server_Location(request.getfixturevalue("make_%s_server" % kind)())
    write_list(location.root, SERVED, crcs={"b.txt": 0x1234567})
    proxy = make_proxy()
    settings(tmp_path, connection_type, proxy, location)
    env = {name: proxy.url if value == "proxy" else value for name, value in env.items()}

    r = norvane(*install.args(), "-ps", env=env)

    assert r.code == 4
    retry = " (retry 1) [1 kb] ." if through_proxy else ""
    assert r.stdout == transcript(location, "Download file kavrel32.lst [1 kb] . OK",
                                  "Download new file a.txt [1 kb] . OK",
                                  "Download new file b.txt [1 kb] ." + retry + "CRC Error",
                                  MESSAGE_9)
    assert install.base_files() == {}
    gets = [q for q in (proxy.requests() if through_proxy else location.requests())
            if q.get("method") == "GET" and requested_name(q) == "b.txt"]
    assert [cache_headers(q) for q in gets] == ([{}, RELOAD] if through_proxy else
                                                [] if kind == "ftp" else [{}])
    if kind == "ftp" and not through_proxy:
        assert [a for c, a in location.server.commands() if c == "RETR"].count("/b.txt") == 1


# -- through a real caching proxy --------------------------------------------------------------

DAY = 86400


@pytest.fixture(scope="module")
def squid():
    if not os.access(SQUID, os.X_OK):
        pytest.fail("squid is missing: scripts/bootstrap installs it")
    cache = Squid()
    yield cache
    cache.stop()


def through_squid(directory, squid, location):
    (directory / "Norvane.ini").write_text(
        "[General]\nConnectionType=2\n[Proxy]\nProxy=%s\n[UpdateServers]\nurl1=%s\n"
        % (squid.host, location.url))


def change_location(location, when):
    """b.txt changes, and the list with it; both days old, so that the cache's heuristic holds
    the copies it has for long."""
    write_list(location.root, {"a.txt": SERVED["a.txt"], "b.txt": b"bravo, changed\n"},
               mtime=when)


@pytest.mark.parametrize("args", [["-qu"], ["-sl"]])
def test_a_list_that_a_cache_holds_stale_is_never_used(norvane, tmp_path, install, squid,
                                                      http_location, args):
    days_ago = int(time.time()) - 10 * DAY
    write_list(http_location.root, SERVED, mtime=days_ago)
    through_squid(tmp_path, squid, http_location)
    assert norvane(*install.args(), "-sl").code == 0
    urls = [http_location.url + name for name in (LIST_NAME, "b.txt")]
    old = [squid.get(url) for url in urls]
    change_location(http_location, days_ago + DAY)
    # the cache hands out the old list and the old file to anyone who does not ask for more
    assert [squid.get(url) for url in urls] == old
    assert old[0] == (install.base / LIST_NAME).read_bytes()

    r = norvane(*install.args(), *args)

    assert r.code == 0, r.stdout
    assert r.stdout == transcript(http_location, "Download file kavrel32.lst . OK",
                                  "Download new file b.txt . (retry 1) . OK")
    assert install.base_files() == {"a.txt": SERVED["a.txt"], "b.txt": b"bravo, changed\n",
                                    LIST_NAME: (http_location.root / LIST_NAME).read_bytes()}


def test_a_listed_file_that_a_cache_holds_stale_is_fetched_past_it(norvane, tmp_path, install,
                                                                   squid, http_location):
    days_ago = int(time.time()) - 10 * DAY
    write_list(http_location.root, SERVED, mtime=days_ago)
    assert squid.get(http_location.url + "b.txt") == SERVED["b.txt"]
    change_location(http_location, days_ago + DAY)
    http_location.server.clear_requests()
    through_squid(tmp_path, squid, http_location)

    r = norvane(*install.args())

    assert r.code == 0, r.stdout
    assert r.stdout == transcript(http_location, "Download file kavrel32.lst . OK",
                                  "Download new file a.txt . OK",
                                  "Download new file b.txt . (retry 1) . OK")
    assert install.base_files() == {"a.txt": SERVED["a.txt"], "b.txt": b"bravo, changed\n"}
    # the stale copy came from the cache; only the reload reached the location
    b_gets = [q for q in http_location.requests()
              if q["method"] == "GET" and q["path"] == "/b.txt"]
    assert len(b_gets) == 1
