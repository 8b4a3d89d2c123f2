"""Resume: a partial download that an earlier run left in TempDir is continued, only while the
location shows it is still the same file and the list is the same; whatever does not fit starts
over, and the whole file's CRC-32 is checked as always."""

import os
import random
import signal
import subprocess
import time

import pytest

from conftest import BINARY
from test_local_guarantees import fat_base  # noqa: F401 - fixture
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (MESSAGE_7, MTIME, Server_Location, files_in, transcript, write_ini,
                            write_list)

BIG = random.Random(17).randbytes(300000)
SERVED = {"big.vdb": BIG, "small.vdb": b"small" * 200}
BROKEN_AT = 100000
NOTE = "big.vdb:resume"


def dots(size):
    return "." * ((size + 1023) // 1024)


def fresh_transcript(server):
    """What a run that fetches everything prints, with -ps."""
    return transcript(Server_Location(server), "Download file kavrel32.lst [1 kb] . OK",
                      "Download new file big.vdb [293 kb] " + dots(len(BIG)) + " OK",
                      "Download new file small.vdb [1 kb] . OK")


def resume_settings(tmp_path, server, temp=None, extra=""):
    write_ini(tmp_path, "PrintSize=1", servers=[server.url],
              extra="[Transfer]\nResume=1\n" + extra)


def broken_run(norvane, tmp_path, install, server):
    """A first run whose connection breaks in the big file: it ends with 2 and leaves the
    partial and its note."""
    server.control({"/big.vdb": {"close_after": BROKEN_AT, "times": 1, "method": "GET"}})
    resume_settings(tmp_path, server)
    r = norvane(*install.args())
    assert r.code == 2, r.stdout
    assert r.stdout.endswith(dots(BROKEN_AT) + MESSAGE_7 + "\n")
    left = install.temp_files()
    assert left["big.vdb"] == BIG[:BROKEN_AT]
    assert NOTE in left
    server.clear_requests()
    return r


def big_gets(server):
    return [q for q in server.requests() if q["method"] == "GET" and q["path"] == "/big.vdb"]


@pytest.fixture
def served(make_http_server):
    server = make_http_server()
    write_list(server.root, SERVED, mtime=MTIME)
    return server


def test_the_next_run_continues_the_partial(norvane, tmp_path, install, served):
    broken_run(norvane, tmp_path, install, served)

    r = norvane(*install.args())

    assert r.code == 0, r.stdout
    # The partial's dots come first: the line is that of a run that fetched it whole.
    assert r.stdout == fresh_transcript(served)
    (get,) = big_gets(served)
    assert get["headers"]["Range"] == "bytes=%d-" % BROKEN_AT
    assert get["headers"]["If-Range"] == '"%x-%x"' % (MTIME, len(BIG))
    assert install.base_files() == SERVED
    assert install.temp_files() == {}


@pytest.mark.parametrize("change", ["ignores ranges", "file touched", "list changed"])
def test_a_partial_that_cannot_be_continued_is_fetched_again_whole(
        norvane, tmp_path, install, served, change):
    broken_run(norvane, tmp_path, install, served)
    if change == "ignores ranges":
        served.control({"*": {"ignore_range": True}})
    elif change == "file touched":
        # Its ETag and Last-Modified change: If-Range no longer matches.
        os.utime(served.root / "big.vdb", (MTIME + 60, MTIME + 60))
    else:
        write_list(served.root, dict(SERVED, **{"new.vdb": b"new"}), mtime=MTIME)

    r = norvane(*install.args())

    assert r.code == 0, r.stdout
    assert "Download new file big.vdb [293 kb] " + dots(len(BIG)) + " OK\n" in r.stdout
    (get,) = big_gets(served)
    # A partial of another list is not even asked for.
    assert ("Range" in get["headers"]) == (change != "list changed")
    assert install.base_files()["big.vdb"] == BIG
    assert install.temp_files() == {}


def test_a_continued_file_that_fails_its_check_is_fetched_once_more_whole(
        norvane, tmp_path, install, served):
    broken_run(norvane, tmp_path, install, served)
    # The bytes on disk are not what the server sent (the disk, a crash): the join fails.
    partial = install.temp / "big.vdb"
    partial.write_bytes(b"x" * BROKEN_AT)

    r = norvane(*install.args())

    assert r.code == 0, r.stdout
    assert ("Download new file big.vdb [293 kb] " + dots(len(BIG)) + " (retry 1) [293 kb] "
            + dots(len(BIG)) + " OK\n") in r.stdout
    assert [("Range" in q["headers"]) for q in big_gets(served)] == [True, False]
    assert install.base_files()["big.vdb"] == BIG


def test_a_partial_that_is_already_whole_is_checked_and_taken(norvane, tmp_path, install,
                                                              served):
    broken_run(norvane, tmp_path, install, served)
    # A run stopped after the last byte, before the note was dropped.
    (install.temp / "big.vdb").write_bytes(BIG)

    r = norvane(*install.args())

    assert r.code == 0, r.stdout
    assert r.stdout == fresh_transcript(served)
    (get,) = big_gets(served)
    assert get["headers"]["Range"] == "bytes=%d-" % len(BIG)
    assert install.base_files() == SERVED


@pytest.mark.parametrize("planted", ["hard link", "symbolic link"])
def test_a_partial_that_is_not_the_runs_own_file_is_never_written_to(
        norvane, tmp_path, install, served, planted):
    broken_run(norvane, tmp_path, install, served)
    partial = install.temp / "big.vdb"
    other = tmp_path / "other.bin"
    other.write_bytes(BIG[:BROKEN_AT])
    partial.unlink()
    if planted == "hard link":
        os.link(other, partial)
    else:
        partial.symlink_to(other)

    r = norvane(*install.args())

    assert r.code == 0, r.stdout
    assert "Range" not in big_gets(served)[0]["headers"]
    assert other.read_bytes() == BIG[:BROKEN_AT]
    assert install.base_files() == SERVED


def test_without_resume_a_partial_is_fetched_again_and_its_note_goes(norvane, tmp_path,
                                                                     install, served):
    broken_run(norvane, tmp_path, install, served)
    write_ini(tmp_path, "PrintSize=1", servers=[served.url])

    r = norvane(*install.args())

    assert r.code == 0, r.stdout
    assert r.stdout == fresh_transcript(served)
    assert "Range" not in big_gets(served)[0]["headers"]
    assert install.temp_files() == {}


def test_ftp_continues_only_while_the_size_and_time_are_unchanged(norvane, tmp_path, install,
                                                                  make_ftp_server):
    server = make_ftp_server(control={"close_after": {"big.vdb": BROKEN_AT}})
    write_list(server.root, SERVED, mtime=MTIME)
    write_ini(tmp_path, servers=[server.url], extra="[Transfer]\nResume=1\n")
    assert norvane(*install.args()).code == 2
    assert install.temp_files()["big.vdb"] == BIG[:BROKEN_AT]
    server.control({})
    server.clear_requests()

    r = norvane(*install.args())
    assert r.code == 0, r.stdout
    assert ("REST", str(BROKEN_AT)) in server.commands()
    assert install.base_files() == SERVED

    # The same again, with the file's time changed in between: no REST.
    install.base.joinpath("big.vdb").unlink()
    server.control({"close_after": {"big.vdb": BROKEN_AT}})
    assert norvane(*install.args()).code == 2
    os.utime(server.root / "big.vdb", (MTIME + 60, MTIME + 60))
    server.control({})
    server.clear_requests()
    r = norvane(*install.args())
    assert r.code == 0, r.stdout
    assert [a for c, a in server.commands() if c == "REST" and a != "0"] == []
    assert install.base_files()["big.vdb"] == BIG


def test_a_temp_dir_that_refuses_the_notes_name_fetches_without_one(norvane, tmp_path,
                                                                    served, fat_base):
    temp = fat_base.parent / "temp"
    base = tmp_path / "base"
    served.control({"/big.vdb": {"close_after": BROKEN_AT, "times": 1, "method": "GET"}})
    resume_settings(tmp_path, served)
    args = ["-app", str(base), "-tmp", str(temp)]

    assert norvane(*args).code == 2
    # FAT takes no ":" in a name: the partial stays, without a note.
    assert sorted(files_in(temp)) == ["big.vdb", "kavrel32.lst"]
    assert files_in(temp)["big.vdb"] == BIG[:BROKEN_AT]

    r = norvane(*args)
    assert r.code == 0, r.stdout
    assert r.stdout == fresh_transcript(served)
    assert files_in(base) == SERVED


def test_a_run_killed_in_the_middle_of_a_file_is_continued_by_the_next(tmp_path, install,
                                                                      make_http_server):
    large = random.Random(19).randbytes(4 * 1024 * 1024)
    server = make_http_server()
    write_list(server.root, {"large.vdb": large}, mtime=MTIME)
    # Half the file, then nothing: the run is killed while it waits for more.
    server.control({"/large.vdb": {"stall_after": len(large) // 2}})
    write_ini(tmp_path, servers=[server.url], extra="[Transfer]\nResume=1\nTransfers=8\n")
    env = {"TZ": "UTC", "PATH": "/usr/bin:/bin", "NORVANE_TIMEOUT": "30"}
    proc = subprocess.Popen([str(BINARY), *install.args()], cwd=tmp_path, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    partial = install.temp / "large.vdb"
    try:
        deadline = time.monotonic() + 30
        while not (partial.exists() and partial.stat().st_size >= len(large) // 4):
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    on_disk = partial.stat().st_size
    assert (install.temp / "large.vdb:resume").is_file()
    server.control({})
    server.clear_requests()

    r = subprocess.run([str(BINARY), *install.args()], cwd=tmp_path, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    assert r.returncode == 0, r.stdout[-300:]
    (get,) = [q for q in server.requests() if q["method"] == "GET" and q["path"] == "/large.vdb"]
    assert get["headers"]["Range"] == "bytes=%d-" % on_disk
    assert install.base_files() == {"large.vdb": large}
    assert install.temp_files() == {}
