"""-jr, --journal: on the console every line whole with its syslog priority, no empty lines,
sizes instead of dots, the reasons of -vr, and one summary line at the end; the log stays the
transcript of a run without it."""

import re

import pytest

from update_helpers import STAMP, Install, Server_Location, closed_port, update, write_list

LINE = re.compile(r"^<([346])>(.+)$")
SUMMARY = re.compile(r"^Run ended with (\d+): (\d+) installed, (\d+) same, (\d+) failed, "
                     r"(\d+) skipped, (\d+) bytes received in \d+\.\d s$")


def journal_lines(stdout):
    """(priority, text) of each console line; every line must carry one."""
    lines = stdout.split("\n")
    assert lines[-1] == ""
    parsed = []
    for line in lines[:-1]:
        match = LINE.match(line)
        assert match, repr(line)
        parsed.append((int(match.group(1)), match.group(2)))
    return parsed


def logged_transcript(result):
    return result.log[STAMP.match(result.log).end():]


SERVED = {"a.vdb": b"a" * 2500, "b.txt": b"new b\n", "c.vdb": b"same\n", "d.dll": b"dll",
          "e.vdb": b"e" * 70000}


@pytest.mark.parametrize("transfers", [1, 4])
def test_a_good_run_in_the_journal_and_in_the_log(norvane, tmp_path, http_server, transfers):
    location = Server_Location(http_server)
    write_list(http_server.root, SERVED)
    runs = {}
    for words in [[], ["-jr"]]:
        where = tmp_path / ("journal" if words else "plain")
        install = Install(where)
        (install.base / "b.txt").write_bytes(b"old b\n")
        (install.base / "c.vdb").write_bytes(b"same\n")
        (where / "Norvane.ini").write_text(
            "[General]\nConnectionType=1\nPrintSize=1\n[Transfer]\nTransfers=%d\n" % transfers)
        runs[bool(words)] = norvane("-url", location.url, *install.args(), *words, cwd=where)
    plain, journal = runs[False], runs[True]
    assert plain.code == journal.code == 0
    assert logged_transcript(journal) == logged_transcript(plain) == plain.stdout
    lines = journal_lines(journal.stdout)
    assert {priority for priority, _ in lines} == {6}
    texts = [text for _, text in lines]
    # The transcript's lines, each download's dots replaced by its size.
    assert texts[:-1] == [
        "Norvane v0.3c: download updates for Kavrel.  (c) 2026 the Norvane developers",
        "Update from " + location.shown,
        "Download file kavrel32.lst [1 kb] %d bytes OK" % (http_server.root / "kavrel32.lst")
        .stat().st_size,
        "Download new file a.vdb [3 kb] 2500 bytes OK",
        "Download new file b.txt [1 kb] 6 bytes OK",
        "Download new file e.vdb [69 kb] 70000 bytes OK",
    ]
    assert SUMMARY.match(texts[-1]).groups() == ("0", "3", "1", "0", "1", str(2500 + 6 + 70000))


def test_a_failed_run_is_an_error_with_its_reason(norvane, tmp_path, http_server):
    location = Server_Location(http_server)
    write_list(http_server.root, {"a.txt": b"alpha\n", "gone.txt": b"gone\n"})
    (http_server.root / "gone.txt").unlink()
    install = Install(tmp_path)
    r = update(norvane, install, location, "--journal")
    assert r.code == 1
    lines = journal_lines(r.stdout)
    assert lines[-4:-1] == [
        (6, "Download new file gone.txt "),
        (3, "^^^^^^  Error: can't find this file in server!"),
        (3, "Reason: HTTP status 404"),
    ]
    assert lines[-1][0] == 3 and SUMMARY.match(lines[-1][1]).groups()[:4] == ("1", "0", "0", "1")
    # The reason is the journal's: the log has the design's words alone.
    assert "Reason:" not in r.log
    assert "\n^^^^^^  Error: can't find this file in server!\n\n" in r.log


def test_a_location_that_fails_before_one_that_serves_is_a_warning(norvane, tmp_path,
                                                                      http_server):
    write_list(http_server.root, {"a.txt": b"alpha\n"})
    refused = "http://127.0.0.1:%d/" % closed_port()
    (tmp_path / "Norvane.ini").write_text("[General]\nConnectionType=1\n[UpdateServers]\n"
                                          "url1=%s\nurl2=%s\n" % (refused, http_server.url))
    install = Install(tmp_path)
    r = norvane(*install.args(), "-jr")
    assert r.code == 0
    lines = journal_lines(r.stdout)
    assert [p for p, text in lines if "Error" in text or text.startswith("Reason")] == [4, 4]
    assert (4, "Download file kavrel32.lst ") in lines
    assert all(priority != 3 for priority, _ in lines)
    # When no location serves, the summary says that the run failed.
    (tmp_path / "Norvane.ini").write_text("[General]\nConnectionType=1\n[UpdateServers]\n"
                                          "url1=%s\n" % refused)
    r = norvane(*install.args(), "-jr")
    assert r.code == 11
    assert [p for p, _ in journal_lines(r.stdout)][-1] == 3
    assert [p for p, text in journal_lines(r.stdout)[:-1]].count(3) == 0


def test_a_copy_that_fails_its_check_is_a_warning_and_the_failure_an_error(norvane, tmp_path,
                                                                            http_server):
    location = Server_Location(http_server)
    write_list(http_server.root, {"a.txt": b"alpha\n"}, crcs={"a.txt": 0x12345678})
    r = update(norvane, Install(tmp_path), location, "-jr")
    assert r.code == 4
    assert journal_lines(r.stdout)[-3:-1] == [
        (4, "Download new file a.txt 6 bytes CRC Error"),
        (3, "Error: CRC of downloaded file is not correct."),
    ]
