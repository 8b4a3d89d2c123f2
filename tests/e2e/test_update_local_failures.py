"""Failures of local files end the run with 3 and one line naming the file and the reason."""

import re

import pytest

from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (BANNER, Dir_Location, assert_logged, transcript, update, write_ini,
                            write_list)


@pytest.fixture
def served(tmp_path):
    location = Dir_Location(tmp_path / "location")
    write_list(location.root, {"a.txt": b"alpha", "b.txt": b"bravo", "c.txt": b"charlie"})
    return location


@pytest.mark.parametrize("layout, reason", [
    ("under a file", "Not a directory"),
    ("is a file", "File exists"),
])
def test_temp_dir_that_cannot_be_created(norvane, tmp_path, install, served, layout, reason):
    blocker = tmp_path / "plain"
    blocker.write_text("not a directory")
    temp = blocker / "tmp" if layout == "under a file" else blocker
    r = norvane("-si", "-url", served.url, "-app", str(install.base), "-tmp", str(temp))
    assert r.code == 3
    assert r.stdout == BANNER + "Error: cannot create directory %s\\: %s\n" % (temp, reason)
    assert_logged(r)
    assert install.base_files() == {}


def test_list_file_that_cannot_be_written_ends_the_run(norvane, tmp_path, install, served):
    (install.temp / "kavrel32.lst").mkdir(parents=True)
    second = Dir_Location(tmp_path / "second")
    write_list(second.root, {"a.txt": b"alpha"})
    write_ini(tmp_path, servers=[served.url, second.url])
    r = norvane(*install.args())
    assert r.code == 3
    head = BANNER + "Update from %s\nDownload file kavrel32.lst \n" % served.shown
    assert r.stdout.startswith(head)
    rest = r.stdout[len(head):]
    assert re.fullmatch(r"Error: [^\n]*Kavrel32\.tmp[/\\]kavrel32\.lst[^\n]*: Is a directory\n",
                        rest), rest
    assert install.base_files() == {}


def test_fetched_file_that_cannot_be_written_installs_nothing(norvane, install, served):
    (install.temp / "b.txt").mkdir(parents=True)
    r = update(norvane, install, served)
    assert r.code == 3
    head = transcript(served, "Download file kavrel32.lst . OK", "Download new file a.txt . OK",
                      "Download new file b.txt ")
    assert r.stdout.startswith(head)
    rest = r.stdout[len(head):]
    assert re.fullmatch(r"Error: [^\n]*b\.txt[^\n]*: Is a directory\n", rest), rest
    assert install.base_files() == {}
    assert sorted(install.temp_files()) == ["a.txt", "kavrel32.lst"]


def test_target_that_cannot_be_replaced_leaves_the_others_installed(norvane, install, served):
    (install.base / "b.txt").mkdir()
    (install.base / "b.txt" / "keep").write_text("in the way")
    r = update(norvane, install, served)
    assert r.code == 3
    head = transcript(served, "Download file kavrel32.lst . OK", "Download new file a.txt . OK",
                      "Download new file b.txt . OK", "Download new file c.txt . OK")
    assert r.stdout.startswith(head)
    rest = r.stdout[len(head):]
    assert re.fullmatch(r"Error: [^\n]*b\.txt[^\n]*\n", rest), rest
    assert install.base_files() == {"a.txt": b"alpha", "c.txt": b"charlie"}
    assert (install.base / "b.txt" / "keep").read_text() == "in the way"


def test_failed_installation_keeps_no_new_list_so_a_quick_update_repairs(norvane, install, served):
    (install.base / "b.txt").mkdir()
    r = update(norvane, install, served, "-qu")
    assert r.code == 3
    assert install.base_files() == {"a.txt": b"alpha", "c.txt": b"charlie"}
    # The copy that could not be installed stays; the list file does not.
    assert install.temp_files() == {"b.txt": b"bravo"}

    (install.base / "b.txt").rmdir()
    r = update(norvane, install, served, "-qu")
    assert r.code == 0
    assert r.stdout == transcript(served, "Download file kavrel32.lst . OK",
                                  "Download new file b.txt . OK")
    assert install.base_files() == {"a.txt": b"alpha", "b.txt": b"bravo", "c.txt": b"charlie",
                                    "kavrel32.lst": (served.root / "kavrel32.lst").read_bytes()}
