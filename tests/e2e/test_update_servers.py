"""The list stage over the server list, the quick check, and communication errors."""

import os

import pytest

from update_helpers import http_location, install, location  # noqa: F401 - fixtures
from update_helpers import (MESSAGE_7, MESSAGE_8, MTIME, QUICK_DONE, BANNER, assert_logged,
                            closed_port, make_location, mtime, transcript, update, write_ini,
                            write_list)


def announce(url):
    return "Update from %s\n" % url


def refused_url():
    return "http://127.0.0.1:%d/" % closed_port()


@pytest.mark.parametrize("failure", ["refused", "no list"])
def test_first_location_fails_and_the_second_serves(norvane, tmp_path, install, make_http_server,
                                                    failure):
    first, second = make_http_server(), make_http_server()
    write_list(second.root, {"a.txt": b"alpha"})
    first_url = refused_url() if failure == "refused" else first.url
    message = MESSAGE_7 if failure == "refused" else MESSAGE_8
    write_ini(tmp_path, servers=[first_url, second.url])

    r = norvane(*install.args())

    assert r.code == 0
    assert r.stdout == (BANNER + announce(first_url) + "Download file kavrel32.lst " + message
                        + "\n" + announce(second.url) + "Download file kavrel32.lst . OK\n"
                        + "Download new file a.txt . OK\n")
    assert_logged(r)
    assert install.base_files() == {"a.txt": b"alpha"}
    assert [q["path"] for q in first.requests()] == ([] if failure == "refused"
                                                     else ["/kavrel32.lst"])


def test_every_location_failing_ends_with_11(norvane, tmp_path, install, http_server):
    first_url = refused_url()
    write_ini(tmp_path, servers=[first_url, http_server.url])
    r = norvane(*install.args())
    assert r.code == 11
    assert r.stdout == (BANNER + announce(first_url) + "Download file kavrel32.lst " + MESSAGE_7
                        + "\n" + announce(http_server.url) + "Download file kavrel32.lst "
                        + MESSAGE_8 + "\n")
    assert install.base_files() == {}


@pytest.mark.parametrize("bad, shown, message", [
    ("http://127.0.0.1:99999/", "http://127.0.0.1:99999/", "Error: URL Parse Error"),
    ("gopher://127.0.0.1/http://x", "gopher://127.0.0.1/http://x/",
     "Error: Not HTTP or FTP type"),
])
def test_location_error_ends_the_run_at_once(norvane, tmp_path, install, http_server,
                                             bad, shown, message):
    write_list(http_server.root, {"a.txt": b"alpha"})
    write_ini(tmp_path, servers=[bad, http_server.url])
    r = norvane(*install.args())
    assert r.code == 255
    assert r.stdout == BANNER + announce(shown) + message + "\n"
    assert http_server.requests() == []
    assert install.base_files() == {}


def test_communication_error_while_fetching_ends_with_2(norvane, install, http_location):
    write_list(http_location.root, {"a.txt": b"alpha", "b.txt": b"b" * 500, "c.txt": b"c"})
    http_location.control({"/b.txt": {"close_after": 10}})
    r = update(norvane, install, http_location)
    assert r.code == 2
    assert r.stdout.startswith(transcript(http_location, "Download file kavrel32.lst . OK",
                                          "Download new file a.txt . OK")
                               + "Download new file b.txt ")
    assert r.stdout.endswith(MESSAGE_7 + "\n")
    assert install.base_files() == {}
    assert sorted(install.temp_files()) == ["a.txt", "b.txt", "kavrel32.lst"]


@pytest.mark.parametrize("kind", ["http", "ftp"])
@pytest.mark.parametrize("seconds", ["2147483", "2147484", "99999999999999999999"])
def test_a_time_out_of_any_size_is_taken(norvane, request, tmp_path_factory, install, kind,
                                        seconds):
    location = make_location(kind, request, tmp_path_factory)
    write_list(location.root, {"a.txt": b"alpha"})
    r = update(norvane, install, location, env={"NORVANE_TIMEOUT": seconds})
    assert r.code == 0, r.stdout
    assert install.base_files() == {"a.txt": b"alpha"}


def test_a_file_without_a_time_carries_the_time_last_obtained(norvane, install, http_location):
    write_list(http_location.root, {"a.txt": b"alpha", "b.txt": b"bravo"}, mtime=MTIME)
    os.utime(http_location.root / "kavrel32.lst", (MTIME - 60, MTIME - 60))
    http_location.control({"/b.txt": {"last_modified": None}})
    r = update(norvane, install, http_location, "-sl")
    assert r.code == 0
    assert [mtime(install.base / n) for n in ("kavrel32.lst", "a.txt", "b.txt")] == \
        [MTIME - 60, MTIME, MTIME]


# -- quick check --------------------------------------------------------------

def keep_list(install, when, text=b"+kept.txt,0\n"):
    path = install.base / "kavrel32.lst"
    path.write_bytes(text)
    os.utime(path, (when, when))


def test_quick_check_equal_ends_at_once(norvane, install, location):
    write_list(location.root, {"a.txt": b"alpha"}, mtime=MTIME)
    keep_list(install, MTIME)
    r = update(norvane, install, location, "-qu")
    assert r.code == 0
    assert r.stdout == transcript(location, QUICK_DONE)
    assert_logged(r)
    assert install.base_files() == {"kavrel32.lst": b"+kept.txt,0\n"}
    assert mtime(install.base / "kavrel32.lst") == MTIME
    assert not install.temp.exists()
    requests = location.requests()
    assert [q["request_line"].split()[0] for q in requests if "request_line" in q] in ([], ["HEAD"])
    assert not [q for q in requests if q.get("cmd") == "RETR"]


@pytest.mark.parametrize("kept", [None, MTIME - 60, MTIME + 1])
def test_quick_check_unequal_or_without_a_local_list_updates(norvane, install, location, kept):
    write_list(location.root, {"a.txt": b"alpha"}, mtime=MTIME)
    if kept is not None:
        keep_list(install, kept)
    r = update(norvane, install, location, "-qu")
    assert r.code == 0
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK",
                                  "Download new file a.txt . OK")
    assert install.base_files() == {"a.txt": b"alpha",
                                    "kavrel32.lst": (location.root / "kavrel32.lst").read_bytes()}
    assert mtime(install.base / "kavrel32.lst") == MTIME


def test_quick_check_without_a_remote_time_updates(norvane, install, http_location):
    write_list(http_location.root, {"a.txt": b"alpha"}, mtime=MTIME)
    keep_list(install, MTIME)
    http_location.control({"/kavrel32.lst": {"last_modified": None}})
    r = update(norvane, install, http_location, "-qu")
    assert r.code == 0
    assert r.stdout == transcript(http_location, "Download file kavrel32.lst . OK",
                                  "Download new file a.txt . OK")
    assert install.base_files()["a.txt"] == b"alpha"


def test_second_run_with_qu_ends_with_the_quick_check(norvane, install, location):
    write_list(location.root, {"a.txt": b"alpha"}, mtime=MTIME)
    assert update(norvane, install, location, "-sl").code == 0
    r = update(norvane, install, location, "-qu")
    assert (r.code, r.stdout) == (0, transcript(location, QUICK_DONE))
