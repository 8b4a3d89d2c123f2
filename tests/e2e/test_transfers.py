"""Transfers: several downloads at once change nothing but the time a run takes. Each case runs
once with Transfers=1 and once with Transfers=8, from a fresh server and installation, and the
two must agree byte for byte: console, log, result code, installed files and their times, and
what is left in TempDir."""

import os
import random
import time

import pytest

from update_helpers import STAMP, Install, crc32, files_in, write_ini, write_list

FILE_COUNT = 40


def served_set(seed):
    """{name: bytes} in list order: mostly small files, a few larger ones, one empty."""
    rng = random.Random(seed)
    files = {}
    for i in range(FILE_COUNT):
        size = rng.choice([0, 1, 1023, 1024, 5000, 70000]) if i % 7 else rng.randint(1, 600000)
        files["f%02d.vdb" % i] = rng.randbytes(size)
    return files


def old_installation(base, files, seed):
    """Some files as served, some older, some missing."""
    rng = random.Random(seed)
    for name, data in files.items():
        roll = rng.random()
        if roll < 0.3:
            (base / name).write_bytes(data)
        elif roll < 0.7:
            (base / name).write_bytes(b"old " + data[:100])
        else:
            continue
        os.utime(base / name, (1500000000, 1500000000))


# Each case: what the location serves differently, and settings ([General] lines, [Transfer]).
CASES = {
    "plain": {},
    "with sizes": {"general": "PrintSize=1"},
    "a missing file": {"control": {"/f13.vdb": {"status": 404}}},
    "a missing file, skipped": {"control": {"/f13.vdb": {"status": 404}},
                                "general": "SkipNonExists=1"},
    "a checksum failure": {"crcs": {"f20.vdb": 0x1234567}},
    "a broken transfer": {"control": {"/f17.vdb": {"close_after": 10}}},
    "a broken transfer, retried": {"control": {"/f14.vdb": {"close_after": 100000, "times": 1,
                                                            "method": "GET"}},
                                   "transfer": "Retries=1\nRetryBudget=2\n"},
    "a busy server, retried": {"control": {"/f09.vdb": {"status": 503, "times": 1,
                                                        "headers": {"Retry-After": "1"},
                                                        "method": "GET"}},
                               "transfer": "Retries=1\nRetryBudget=2\n"},
    "files without a time": {"control": {"/f05.vdb": {"last_modified": None},
                                         "/f06.vdb": {"last_modified": None}}},
    "a name listed twice": {"again": ["f03.vdb", "f22.vdb"]},
    "an unsafe name": {"lines": ["+../escape.vdb,00000001"]},
    "a size limit": {"general": "PrintSize=1\nEnableExtendedRules=1\nExtendedRules=*1",
                     "sections": "[Group1]\nMaxSize=5000\nmask1=*\n"},
    "time stamps off": {"general": "SkipTime=1"},
    "resumable": {"control": {"/f21.vdb": {"close_after": 100, "times": 1, "method": "GET"}},
                  "transfer": "Resume=1\nRetries=1\nRetryBudget=2\n"},
}


def run_case(norvane, make_http_server, root, case, transfers, open_files=None):
    files = served_set(3)
    location = root / "location"
    write_list(location, files, crcs=case.get("crcs"), mtime=1600000000)
    # Every file its own time, so that a time taken out of order shows.
    for i, name in enumerate(files):
        os.utime(location / name, (1600000000 + 60 * i, 1600000000 + 60 * i))
    with open(location / "kavrel32.lst", "a") as listing:
        for name in case.get("again", []):
            listing.write("+%s,%08x\n" % (name, crc32(files[name])))
        for line in case.get("lines", []):
            listing.write(line + "\n")
    server = make_http_server(root=location, control=case.get("control"))
    install = Install(root)
    old_installation(install.base, files, 5)
    transfer = "[Transfer]\nTransfers=%d\n%s" % (transfers, case.get("transfer", ""))
    write_ini(root, case.get("general", ""), servers=[server.url],
              extra=transfer + case.get("sections", ""))
    started = int(time.time())
    r = norvane(*install.args(), cwd=root, open_files=open_files)
    stamps = {p.name: int(p.stat().st_mtime) for p in install.base.iterdir() if p.is_file()}
    # Without the location's times a file gets the run's own, which differs from run to run.
    if "SkipTime=1" in case.get("general", ""):
        stamps = {name: "run" if stamp >= started else stamp for name, stamp in stamps.items()}
    log = r.log[STAMP.match(r.log).end():]
    text = r.stdout.replace(server.url, "URL")
    requests = server.requests()
    seen = {
        "connections": {q["connection"] for q in requests},
        "heads": [q for q in requests if q["method"] == "HEAD"],
        "gets": {q["path"] for q in requests if q["method"] == "GET"},
        "parts": sum("Range" in q["headers"] for q in requests),
    }
    return (r.code, text, log.replace(server.url, "URL"), install.base_files(), stamps,
            files_in(install.temp)), seen


@pytest.mark.parametrize("case", list(CASES))
def test_eight_transfers_give_what_one_gives(norvane, tmp_path, make_http_server, case):
    one, serial = run_case(norvane, make_http_server, tmp_path / "one", CASES[case], 1)
    eight, seen = run_case(norvane, make_http_server, tmp_path / "eight", CASES[case], 8)
    assert eight[0] == one[0]
    assert eight[1] == one[1]
    assert eight[2] == one[2] == one[1]
    assert eight[3] == one[3]
    assert eight[4] == one[4]
    assert eight[5] == one[5]
    # Each transfer one connection, a new one only after a break or a file left unread; the
    # GETs' times stand for the HEADs.
    breaks = sum("close_after" in b for b in CASES[case].get("control", {}).values())
    # A server that answers in HTTP/1.0 gets each request for a part (HTTP/1.1) on a
    # connection of its own.
    parts = seen["parts"]
    assert len(seen["connections"]) <= 8 + breaks + parts + one[1].count("big size, skipped")
    assert seen["heads"] == []
    # A run that fails must have fetched ahead of the failure, or TempDir proves nothing.
    if one[0] != 0:
        assert seen["gets"] - serial["gets"]


@pytest.mark.parametrize("open_files", [16, 24, 40])
@pytest.mark.parametrize("case", ["plain", "a checksum failure"])
def test_sixteen_transfers_under_a_low_limit_of_open_files_give_what_one_gives(
        norvane, tmp_path, make_http_server, case, open_files):
    """Under `ulimit -n` the run has the transfers and connections whose sockets and files fit,
    down to one, and ends as one transfer at a time does."""
    one, _ = run_case(norvane, make_http_server, tmp_path / "one", CASES[case], 1, open_files)
    many, seen = run_case(norvane, make_http_server, tmp_path / "many", CASES[case], 16,
                          open_files)
    assert many == one
    assert one[0] == (0 if case == "plain" else 4), one[1]
    if open_files == 40:
        # There was room for several.
        assert len(seen["connections"]) > 1
