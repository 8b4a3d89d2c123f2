"""The update run from the list file to the installed files, over HTTP, FTP and a directory."""

import os
import time

import pytest

from update_helpers import install, location  # noqa: F401 - fixtures
from update_helpers import (MESSAGE_8, MESSAGE_9, MTIME, assert_logged, files_in, mtime,
                            transcript, update, write_ini, write_list)


@pytest.mark.parametrize("save_list", [False, True])
def test_typical_run_fetches_what_the_rules_allow(norvane, install, location, save_list):
    served = {"changed.txt": b"new text\n", "same.txt": b"same\n", "engine.dll": b"MZ\x00\x01",
              "new.vdb": bytes(range(200)), "other.bin": b"other"}
    write_list(location.root, served, mtime=MTIME)
    (install.base / "changed.txt").write_bytes(b"old text\n")
    (install.base / "same.txt").write_bytes(b"same\n")

    r = update(norvane, install, location, "-ps", *(["-sl"] if save_list else []))

    assert r.code == 0
    assert r.stdout == transcript(location,
                                  "Download file kavrel32.lst [1 kb] . OK",
                                  "Download new file changed.txt [1 kb] . OK",
                                  "Download new file new.vdb [1 kb] . OK")
    assert_logged(r)
    expected = {name: served[name] for name in ("changed.txt", "new.vdb", "same.txt")}
    if save_list:
        expected["kavrel32.lst"] = (location.root / "kavrel32.lst").read_bytes()
    assert install.base_files() == expected
    assert mtime(install.base / "changed.txt") == MTIME
    assert mtime(install.base / "new.vdb") == MTIME
    assert not install.temp.exists()


def test_default_directories_are_the_current_one(norvane, tmp_path, location):
    write_list(location.root, {"a.txt": b"alpha"})
    r = norvane("-si", "-url", location.url)
    assert r.code == 0
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK",
                                  "Download new file a.txt . OK")
    assert (tmp_path / "a.txt").read_bytes() == b"alpha"
    assert not (tmp_path / "Kavrel32.tmp").exists()
    assert not (tmp_path / "kavrel32.lst").exists()


def serve_with_a_gap(location):
    """a.txt, b.txt, c.txt listed; b.txt missing at the location."""
    write_list(location.root, {"a.txt": b"alpha", "b.txt": b"bravo", "c.txt": b"charlie"})
    (location.root / "b.txt").unlink()


def test_missing_file_ends_the_run_with_1(norvane, install, location):
    serve_with_a_gap(location)
    r = update(norvane, install, location)
    assert r.code == 1
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK",
                                  "Download new file a.txt . OK",
                                  "Download new file b.txt " + MESSAGE_8)
    assert_logged(r)
    assert install.base_files() == {}
    assert sorted(install.temp_files()) == ["a.txt", "kavrel32.lst"]


def test_missing_file_with_sn_is_passed_over(norvane, install, location):
    serve_with_a_gap(location)
    r = update(norvane, install, location, "-sn")
    assert r.code == 0
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK",
                                  "Download new file a.txt . OK",
                                  "Download new file b.txt dosn't exists",
                                  "Download new file c.txt . OK")
    assert install.base_files() == {"a.txt": b"alpha", "c.txt": b"charlie"}


FIVE = {"f%d.txt" % i: ("file %d\n" % i).encode() for i in range(1, 6)}


def test_crc_mismatch_on_the_third_of_five_installs_nothing(norvane, install, location):
    write_list(location.root, FIVE, crcs={"f3.txt": 0x12345678})
    r = update(norvane, install, location)
    assert r.code == 4
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK",
                                  "Download new file f1.txt . OK",
                                  "Download new file f2.txt . OK",
                                  "Download new file f3.txt .CRC Error",
                                  MESSAGE_9)
    assert_logged(r)
    assert install.base_files() == {}
    assert install.temp_files() == {
        "kavrel32.lst": (location.root / "kavrel32.lst").read_bytes(),
        "f1.txt": FIVE["f1.txt"], "f2.txt": FIVE["f2.txt"], "f3.txt": FIVE["f3.txt"]}


def test_nc_installs_a_file_with_a_wrong_crc(norvane, install, location):
    write_list(location.root, FIVE, crcs={"f3.txt": 0x12345678})
    r = update(norvane, install, location, "-nc")
    assert r.code == 0
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK",
                                  *["Download new file %s . OK" % n for n in FIVE])
    assert install.base_files() == FIVE


@pytest.mark.parametrize("limit", [0, 700])
def test_size_limit_lets_its_own_size_through(norvane, tmp_path, install, location, limit):
    write_list(location.root, {"exact.bin": b"e" * limit, "over.bin": b"o" * (limit + 1)})
    write_ini(tmp_path, general="EnableExtendedRules=1\nExtendedRules=*1",
              extra="[Group1]\nMaxSize=%d\nmask1=*\n" % limit)
    r = update(norvane, install, location, ini=True)
    assert r.code == 0
    dots = "." if limit else ""
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK",
                                  "Download new file exact.bin %s OK" % dots,
                                  "Download new file over.bin . big size, skipped")
    assert install.base_files() == {"exact.bin": b"e" * limit}


def test_ps_size_figures(norvane, install, location):
    sizes = [0, 1023, 1024, 2500]
    write_list(location.root, {"z%d.txt" % n: b"z" * n for n in sizes})
    r = update(norvane, install, location, "-ps")
    assert r.code == 0
    assert r.stdout == transcript(location, "Download file kavrel32.lst [1 kb] . OK",
                                  "Download new file z0.txt [1 kb]  OK",
                                  "Download new file z1023.txt [1 kb] . OK",
                                  "Download new file z1024.txt [2 kb] . OK",
                                  "Download new file z2500.txt [3 kb] ... OK")


@pytest.mark.parametrize("save_list", [False, True])
def test_empty_list_fetches_nothing(norvane, install, location, save_list):
    write_list(location.root, {})
    r = update(norvane, install, location, *(["-sl"] if save_list else []))
    assert r.code == 0
    assert r.stdout == transcript(location, "Download file kavrel32.lst  OK")
    assert install.base_files() == ({"kavrel32.lst": b""} if save_list else {})
    assert not install.temp.exists()


def test_name_listed_twice_is_fetched_twice_and_survives(norvane, install, location):
    crcs = write_list(location.root, {"a.txt": b"alpha"})
    with open(location.root / "kavrel32.lst", "a") as listing:
        listing.write("=a.txt,%08X\n" % crcs["a.txt"])
    r = update(norvane, install, location)
    assert r.code == 0
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK",
                                  "Download new file a.txt . OK",
                                  "Download new file a.txt . OK")
    assert install.base_files() == {"a.txt": b"alpha"}
    assert not install.temp.exists()


def test_unsafe_names_are_skipped_with_a_line(norvane, tmp_path, install, location):
    # Files a careless join would reach: beside the location and beside the installation.
    (location.root.parent / "evil.txt").write_bytes(b"evil")
    (location.root / "sub").mkdir()
    (location.root / "sub" / "x.txt").write_bytes(b"x")
    unsafe = ["+../evil.txt,0", "+sub/x.txt,0", "+..\\evil.txt,0", "+C:evil.txt,0",
              "+bad\x01name\x7f.txt,0", "+..,0", "+,0"]
    write_list(location.root, {"ok.txt": b"fine"}, extra_lines=unsafe)
    r = update(norvane, install, location)
    assert r.code == 0
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK",
                                  "Download new file ok.txt . OK",
                                  "Skipped unsafe file name: ../evil.txt",
                                  "Skipped unsafe file name: sub/x.txt",
                                  "Skipped unsafe file name: ..\\evil.txt",
                                  "Skipped unsafe file name: C:evil.txt",
                                  "Skipped unsafe file name: bad?name?.txt",
                                  "Skipped unsafe file name: ..",
                                  "Skipped unsafe file name: ")
    assert install.base_files() == {"ok.txt": b"fine"}
    assert not (install.base / "sub").exists()
    assert not (tmp_path / "evil.txt").exists()
    assert not any("evil" in q.get("path", "") + q.get("arg", "") for q in location.requests())


def set_times(root, times):
    for name, when in times.items():
        os.utime(root / name, (when, when))


def test_files_carry_the_location_times(norvane, install, location):
    write_list(location.root, {"a.txt": b"alpha", "b.vdb": b"bravo"})
    set_times(location.root, {"a.txt": MTIME, "b.vdb": MTIME + 3600, "kavrel32.lst": MTIME - 60})
    r = update(norvane, install, location, "-sl")
    assert r.code == 0
    assert [mtime(install.base / n) for n in ("kavrel32.lst", "a.txt", "b.vdb")] == \
        [MTIME - 60, MTIME, MTIME + 3600]


def test_st_stamps_every_file_with_the_start_time(norvane, install, location):
    write_list(location.root, {"a.txt": b"alpha", "b.vdb": b"bravo"}, mtime=MTIME)
    before = int(time.time())
    r = update(norvane, install, location, "-sl", "-st")
    after = int(time.time())
    assert r.code == 0
    stamps = {mtime(install.base / n) for n in ("kavrel32.lst", "a.txt", "b.vdb")}
    assert len(stamps) == 1
    assert before <= stamps.pop() <= after


def test_identical_and_mode_0_files_print_nothing(norvane, install, location):
    write_list(location.root, {"same.vdb": b"same", "engine.dll": b"MZ", "x.exe": b"MZ"})
    (install.base / "same.vdb").write_bytes(b"same")
    (install.base / "engine.dll").write_bytes(b"old")
    r = update(norvane, install, location)
    assert r.code == 0
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK")
    assert install.base_files() == {"same.vdb": b"same", "engine.dll": b"old"}
    assert files_in(install.temp) == {}
