"""-rp FILE: one JSON object at the end of every run, failed runs included, valid against the
committed schema, names kept exactly whatever their bytes, passwords masked."""

import calendar
import fcntl
import os
import time

import pytest

from report_helpers import actions, read_report
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (LIST_NAME, Dir_Location, Server_Location, closed_port, crc32,
                            update, write_ini, write_list)


def iso_seconds(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def test_report_of_a_run_that_went_well(norvane, tmp_path, install, http_server):
    location = Server_Location(http_server)
    served = {"a.vdb": b"a" * 2500, "b.txt": b"new b\n", "c.vdb": b"same\n", "e.dll": b"dll"}
    write_list(http_server.root, served)
    (install.base / "b.txt").write_bytes(b"old b\n")
    (install.base / "c.vdb").write_bytes(b"same\n")
    started = int(time.time())
    r = update(norvane, install, location, "-rp", str(tmp_path / "run.json"))
    report = read_report(tmp_path / "run.json")

    assert (r.code, report["result"]) == (0, 0)
    assert report["meaning"].startswith("done")
    assert (report["program"], report["version"], report["dry_run"]) == ("norvane", "0.3c", False)
    assert started <= iso_seconds(report["started"]) <= iso_seconds(report["ended"]) \
        <= time.time() + 1
    assert report["location"] == location.url
    assert report["locations"] == [{"location": location.url, "used": True, "refused": False,
                                    "reason": None}]
    assert report["error"] is None and report["manifest_version"] is None
    assert actions(report) == [("a.vdb", "installed"), ("b.txt", "installed"),
                               ("c.vdb", "same"), ("e.dll", "skipped")]
    a, b, c, e = report["entries"]
    assert (a["local"], a["bytes"], a["crc"], a["attempts"]) == \
        ("missing", 2500, "%08x" % crc32(served["a.vdb"]), 1)
    assert (b["local"], b["rule"]) == ("differs", {"mask": "*.txt", "mode": "*", "max_size": None})
    assert (c["bytes"], c["attempts"], c["reason"]) == (None, 0, None)
    assert (e["local"], e["reason"]) == (None, "rule *.dll never fetches it")
    assert report["totals"]["installed"] == 2 and report["totals"]["bytes"] == 2506
    # Nothing else reaches the console or the log.
    assert "{" not in r.stdout and "run.json" not in r.log
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("run.json")] == ["run.json"]


def test_report_keeps_odd_names_exactly(norvane, tmp_path, install):
    location = Dir_Location(tmp_path / "location")
    names = ["caf\xe9.vdb".encode("latin-1"), b"\xff\xfe.vdb", "\u00fc \"quoted\" {x}.vdb".encode(),
             b"tab\there.vdb", b"back\\slash.vdb"]
    lines = []
    for name in names:
        data = b"file " + name
        if b"\t" not in name and b"\\" not in name:
            with open(os.path.join(os.fsencode(location.root), name), "wb") as f:
                f.write(data)
        lines.append(b"+" + name + b",%08x\n" % crc32(data))
    (location.root / LIST_NAME).write_bytes(b"".join(lines))
    r = update(norvane, install, location, "-rp", str(tmp_path / "run.json"))
    assert r.code == 0
    raw = (tmp_path / "run.json").read_bytes()
    raw.decode("utf-8")  # strictly UTF-8, whatever the names
    report = read_report(tmp_path / "run.json")
    for name, entry in zip(names, report["entries"]):
        try:
            text = name.decode("utf-8")
            assert entry["name"] == text and "name_hex" not in entry
        except UnicodeDecodeError:
            assert bytes.fromhex(entry["name_hex"]) == name
            assert entry["name"] == name.decode("utf-8", "replace")
    assert [e["action"] for e in report["entries"]] == ["installed"] * 3 + ["unsafe"] * 2
    assert os.path.exists(os.path.join(os.fsencode(install.base), names[0]))


def http_list(server, files, control=None):
    write_list(server.root, files)
    if control:
        server.control(control)
    return Server_Location(server)


@pytest.mark.parametrize("case", ["missing", "checksum", "cut"])
def test_report_of_a_failed_file_stage_names_each_entry(norvane, tmp_path, install, http_server,
                                                        case):
    files = {"a.txt": b"alpha", "b.txt": b"b" * 3000, "c.txt": b"charlie"}
    control = {"missing": {"/b.txt": {"status": 404}}, "cut": {"/b.txt": {"close_after": 1500}},
               "checksum": {"/b.txt": {"body": "not what the list says"}}}[case]
    location = http_list(http_server, files, control)
    r = update(norvane, install, location, "-rp", str(tmp_path / "run.json"))
    report = read_report(tmp_path / "run.json")
    code, action, reason = {"missing": (1, "missing", "HTTP status 404"),
                            "checksum": (4, "failed", "its CRC-32 differs from the list's"),
                            "cut": (2, "failed", "the connection broke")}[case]
    assert (r.code, report["result"]) == (code, code)
    assert actions(report) == [("a.txt", "fetched"), ("b.txt", action), ("c.txt", "not-reached")]
    assert report["entries"][1]["reason"].startswith(reason)
    assert report["entries"][1]["attempts"] == 1


def test_report_of_a_run_that_ends_before_its_entries(norvane, tmp_path, install, http_server):
    refused = "http://127.0.0.1:%d/" % closed_port()
    missing = http_list(http_server, {"a.txt": b"alpha"}, {"/kavrel32.lst": {"status": 404}})
    write_ini(tmp_path, servers=[refused, missing.url, "http://[bad/"])
    report_path = tmp_path / "run.json"
    r = norvane(*install.args(), "-rp", str(report_path))
    report = read_report(report_path)
    assert (r.code, report["result"]) == (255, 255)
    assert report["location"] is None and report["entries"] == []
    reasons = [(t["location"], t["used"], t["reason"]) for t in report["locations"]]
    assert reasons[0][:2] == (refused, False) and reasons[0][2].startswith("connection refused")
    assert reasons[1:] == [(missing.url, False, "HTTP status 404"),
                           ("http://[bad/", False, "URL Parse Error")]

    held = os.open(install.base, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = update(norvane, install, missing, "-rp", str(report_path))
    finally:
        os.close(held)
    report = read_report(report_path)
    assert (r.code, report["result"]) == (15, 15)
    assert report["error"] == "another run holds %s\\" % install.base

    blocker = tmp_path / "blocker"
    blocker.write_text("a file where the temporary directory should be")
    r = norvane("-si", "-url", missing.url, "-app", str(install.base), "-tmp", str(blocker),
                "-rp", str(report_path))
    report = read_report(report_path)
    assert (r.code, report["result"]) == (3, 3)
    assert report["error"].startswith("cannot create directory %s" % blocker)


@pytest.mark.parametrize("args, settings, code", [
    (["-rp", "run.json", "-url"], None, 5),
    (["-rp", "run.json", "-wl", "soon"], None, 9),
    (["-rp", "run.json"], "[General]\nConnectionType=7\n", 11),
    (["-rp", "run.json"], "[General]\nConnectionType=1\nPrintSize=yes\n", 10),
    (["-rp", "run.json", "-conf"], None, 0),
])
def test_report_of_runs_that_end_at_their_switches_or_settings(norvane, tmp_path, args, settings,
                                                               code):
    if settings is not None:
        (tmp_path / "Norvane.ini").write_text(settings)
    r = norvane(*args)
    report = read_report(tmp_path / "run.json")
    assert (r.code, report["result"], report["locations"]) == (code, code, [])


def test_no_report_when_the_reading_ends_before_it(norvane, tmp_path):
    assert norvane("-ua9", "-rp", "run.json").code == 6
    assert norvane("-rp").code == 9
    assert not (tmp_path / "run.json").exists()


def test_report_masks_passwords(norvane, tmp_path, install, make_http_server):
    server = make_http_server(auth="user:s3cret")
    write_list(server.root, {"a.txt": b"alpha"})
    refused = "http://user:s3cret@127.0.0.1:%d/" % closed_port()
    write_ini(tmp_path, servers=[refused, server.url_with("user", "s3cret")])
    r = norvane(*install.args(), "-rp", "run.json", "-vr")
    assert r.code == 0
    text = (tmp_path / "run.json").read_text()
    assert "s3cret" not in text + r.stdout + r.log
    report = read_report(tmp_path / "run.json")
    assert [t["location"] for t in report["locations"]] == [
        "http://user:***@127.0.0.1:%d/" % int(refused.rsplit(":", 1)[1].strip("/")),
        "http://user:***@127.0.0.1:%d/" % server.port]


def test_report_replaces_the_last_one_whole_or_says_why_it_cannot(norvane, tmp_path, install):
    location = Dir_Location(tmp_path / "location")
    write_list(location.root, {"a.txt": b"alpha"})
    refused = ["-url", "http://127.0.0.1:%d/" % closed_port()]
    report_path = tmp_path / "reports" / "last.json"
    cannot = "Error: cannot write %s: No such file or directory\n" % report_path
    # A run that went well fails for want of its report; one that failed keeps its own code.
    for words, code in [(["-url", location.url], 3), (refused, 11)]:
        r = norvane("-si", *install.args(), *words, "-rp", str(report_path))
        assert (r.code, r.stdout.endswith(cannot)) == (code, True), r.stdout
    report_path.parent.mkdir()
    report_path.write_text("the last run's report")
    r = norvane("-si", *install.args(), *refused, "-rp", str(report_path))
    assert r.code == 11 and read_report(report_path)["result"] == 11
    assert os.listdir(report_path.parent) == ["last.json"]
