"""RestartOnChange (on unless set to 0): a run whose location switches to a new set while it runs
takes the new list and starts its file stage again, fetching only what the new list still needs;
with a list that did not change the checksum failure stands as ever; a run without a failure is
the same request for request as with the key off, and with the key off nothing is asked more."""

import pytest

from report_helpers import read_report
from test_signed_sets import MANIFEST, SIGNATURE, build, trust_settings
from test_publish import keys, minisign_keys  # noqa: F401 - fixtures
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (LIST_NAME, MESSAGE_9, Server_Location, assert_logged, files_in,
                            transcript, write_ini, write_list)

OLD = {"a.vdb": b"kept as installed\n" * 50, "b.vdb": b"b" * 3000, "c.vdb": b"c" * 70000,
       "d.vdb": b"d" * 10, "z.vdb": b"old z\n" * 400}
# The new set: z.vdb changed, n.vdb added; the others as they were.
NEW = dict(OLD, **{"z.vdb": b"new z\n" * 500, "n.vdb": b"new file\n" * 100})
RESTARTED = "List file kavrel32.lst changed on the server: restart %d of 2"


def dots(data):
    return "." * ((len(data) + 1023) // 1024)


def fetch_line(name, files, end=" OK"):
    return "Download new file %s %s%s" % (name, dots(files[name]), end)


def list_line(root):
    return "Download file kavrel32.lst %s OK" % dots((root / LIST_NAME).read_bytes())


def gets(location):
    """The paths asked with GET, in order."""
    return [q["path"] for q in location.requests() if q["method"] == "GET"]


@pytest.fixture
def sets(tmp_path, make_http_server):
    """A location serving the old set first, and the new one (then a third) as the test says;
    the installation holds a.vdb, which both sets list as it is."""
    location = Server_Location(make_http_server())
    roots = {"old": location.root, "new": tmp_path / "new", "newer": tmp_path / "newer"}
    write_list(roots["old"], OLD)
    write_list(roots["new"], NEW)
    write_list(roots["newer"], dict(NEW, **{"z.vdb": b"newer z\n" * 300}))
    return location, roots


def switch(location, roots, *stages):
    """The location serves roots[name] to every request after the first `after`."""
    location.control({"roots": [{"after": after, "root": str(roots[name])}
                                for after, name in stages]})


def run(norvane, tmp_path, install, location, transfers, restart=None, general="", extra=""):
    """One run with RestartOnChange=`restart`, or without the key."""
    install.base.mkdir(parents=True, exist_ok=True)
    (install.base / "a.vdb").write_bytes(OLD["a.vdb"])
    section = "[Transfer]\nTransfers=%d\n" % transfers
    if restart is not None:
        section += "RestartOnChange=%s\n" % restart
    write_ini(tmp_path, general=general, servers=[location.url], extra=section + extra)
    return norvane(*install.args(), "-rp", str(tmp_path / "report.json"))


@pytest.mark.parametrize("key", [None, "1"], ids=["default", "key 1"])
@pytest.mark.parametrize("transfers", [1, 8])
def test_a_set_that_changes_mid_run_is_taken_whole(norvane, tmp_path, install, sets, transfers,
                                                   key):
    location, roots = sets
    # Only the first list comes from the old set; z.vdb, last in the list, then fails its CRC.
    switch(location, roots, (1, "new"))

    r = run(norvane, tmp_path, install, location, transfers, restart=key)

    assert r.code == 0, r.stdout
    assert r.stdout == transcript(
        location, list_line(roots["old"]),
        *[fetch_line(name, OLD) for name in ("b.vdb", "c.vdb", "d.vdb")],
        fetch_line("z.vdb", NEW, end="CRC Error"), RESTARTED % 1,
        list_line(roots["new"]), fetch_line("n.vdb", NEW))
    assert_logged(r)
    assert install.base_files() == NEW
    assert files_in(install.temp) == {}
    # Every file came once: the copies fetched before the restart, the one that failed among
    # them, were what the new list says; the list was asked again to learn that it changed.
    assert sorted(gets(location)) == sorted(["/" + LIST_NAME] * 3 +
                                            ["/b.vdb", "/c.vdb", "/d.vdb", "/z.vdb", "/n.vdb"])
    report = read_report(tmp_path / "report.json")
    assert report["restarts"] == [{"file": "z.vdb", "reason": "its CRC-32 differs from the list's"}]
    assert {e["name"]: e["action"] for e in report["entries"]} == {
        "a.vdb": "same", "b.vdb": "installed", "c.vdb": "installed", "d.vdb": "installed",
        "z.vdb": "installed", "n.vdb": "installed"}


def test_copies_that_the_new_list_no_longer_wants_go(norvane, tmp_path, install, sets):
    location, roots = sets
    # b.vdb and c.vdb come from the old set; the new list changes c.vdb and drops d.vdb, which
    # the location still serves as before.
    changed = dict(NEW, **{"c.vdb": b"new c\n" * 10})
    del changed["d.vdb"]
    write_list(roots["new"], changed)
    (roots["new"] / "d.vdb").write_bytes(OLD["d.vdb"])
    # Each file costs a GET and a HEAD: b.vdb and c.vdb are the old ones.
    switch(location, roots, (6, "new"))

    r = run(norvane, tmp_path, install, location, 1)

    assert r.code == 0, r.stdout
    assert install.base_files() == changed
    assert files_in(install.temp) == {}
    assert sorted(gets(location)) == sorted(["/" + LIST_NAME] * 3 + [
        "/b.vdb", "/c.vdb", "/c.vdb", "/d.vdb", "/z.vdb", "/n.vdb"])


@pytest.mark.parametrize("transfers", [1, 8])
def test_with_an_unchanged_list_the_crc_error_stands(norvane, tmp_path, install, sets,
                                                     transfers):
    location, roots = sets
    # The file changed, its list did not: a location in error, not a new set.
    write_list(roots["new"], NEW)
    (roots["new"] / LIST_NAME).write_bytes((roots["old"] / LIST_NAME).read_bytes())
    switch(location, roots, (1, "new"))

    with_key = run(norvane, tmp_path, install, location, transfers)
    with_key_temp = files_in(install.temp)
    assert_logged(with_key)
    assert read_report(tmp_path / "report.json")["restarts"] == []
    location.server.clear_requests()
    for name in list(files_in(install.base)):
        (install.base / name).unlink()
    without = run(norvane, tmp_path, install, location, transfers, restart="0")

    assert with_key.code == without.code == 4
    expected = transcript(
        location, list_line(roots["old"]),
        *[fetch_line(name, OLD) for name in ("b.vdb", "c.vdb", "d.vdb")],
        fetch_line("z.vdb", NEW, end="CRC Error"), MESSAGE_9)
    assert with_key.stdout == without.stdout == expected
    assert with_key_temp == files_in(install.temp)
    report = read_report(tmp_path / "report.json")
    assert "restarts" not in report


def test_a_list_that_keeps_changing_restarts_twice_then_fails(norvane, tmp_path, install, sets):
    location, roots = sets
    # Four sets that differ in z.vdb alone; without HEADs each pass asks for its list, then
    # b.vdb, c.vdb, d.vdb (the first pass only: later ones carry them) and z.vdb, which is
    # always of another set than the list, and after a failure for the list again.
    for n in range(4):
        roots[n] = tmp_path / ("set%d" % n)
        write_list(roots[n], dict(NEW, **{"z.vdb": b"z of set %d\n" % n * (n + 1) * 100}))
    switch(location, roots, (0, 0), (1, 1), (6, 2), (7, 3), (9, 0), (10, 1))

    r = run(norvane, tmp_path, install, location, 1, general="SkipTime=1")

    assert r.code == 4, r.stdout
    assert r.stdout.count("changed on the server") == 2
    assert RESTARTED % 1 in r.stdout and RESTARTED % 2 in r.stdout
    assert r.stdout.endswith("CRC Error\n" + MESSAGE_9 + "\n")
    # After the second restart the list is not asked again.
    assert gets(location).count("/" + LIST_NAME) == 5
    assert install.base_files() == {"a.vdb": OLD["a.vdb"]}
    report = read_report(tmp_path / "report.json")
    assert [x["file"] for x in report["restarts"]] == ["z.vdb", "z.vdb"]


def test_with_the_key_off_nothing_more_is_asked(norvane, tmp_path, install, sets):
    location, roots = sets
    switch(location, roots, (1, "new"))

    r = run(norvane, tmp_path, install, location, 1, restart="0")

    assert r.code == 4
    assert gets(location) == ["/" + LIST_NAME, "/b.vdb", "/c.vdb", "/d.vdb", "/z.vdb"]
    assert "restarts" not in read_report(tmp_path / "report.json")


@pytest.mark.parametrize("transfers", [1, 8])
def test_a_run_without_a_failure_is_that_of_the_key_off(norvane, tmp_path, install, sets,
                                                        transfers):
    """The default asks nothing and prints nothing until a copy fails its check."""
    location, roots = sets
    seen = {}
    for key in (None, "0"):
        location.server.clear_requests()
        for name in list(files_in(install.base)):
            (install.base / name).unlink()
        (tmp_path / "Norvane.log").unlink(missing_ok=True)
        r = run(norvane, tmp_path, install, location, transfers, restart=key)
        assert r.code == 0, r.stdout
        assert install.base_files() == OLD
        assert files_in(install.temp) == {}
        assert_logged(r)
        asked = [(q["request_line"], q["header_list"]) for q in location.requests()]
        seen[key] = (r.stdout, asked if transfers == 1 else sorted(asked))

    assert seen[None] == seen["0"]
    assert seen[None][0] == transcript(
        location, list_line(roots["old"]),
        *[fetch_line(name, OLD) for name in ("b.vdb", "c.vdb", "d.vdb", "z.vdb")])


# The versions of the old and the new signed set, and what the run then ends with: the new set
# taken, or refused as a rollback as ever.
SIGNED_CASES = {"newer": (1, 2, 0, NEW), "a rollback": (2, 1, 14, {"a.vdb": OLD["a.vdb"]})}


@pytest.mark.parametrize("case", SIGNED_CASES)
def test_a_signed_set_whose_manifest_changes_mid_run_is_judged_again(
        norvane, tmp_path, install, keys, make_http_server, case):
    old_version, new_version, code, installed = SIGNED_CASES[case]
    location = Server_Location(make_http_server())
    build(location.root, OLD, keys[0], "--version", str(old_version))
    build(tmp_path / "new", NEW, keys[0], "--version", str(new_version))
    # The signature, the manifest and the list come from the old set, the files from the new.
    location.control({"roots": [{"after": 3, "root": str(tmp_path / "new")}]})

    r = run(norvane, tmp_path, install, location, 1, extra=trust_settings(keys[1]))

    assert r.code == code, r.stdout
    assert RESTARTED % 1 in r.stdout
    # The new set was judged as any: its signature and manifest were fetched again.
    asked = gets(location)
    assert asked.count("/" + SIGNATURE) == 2 and asked.count("/" + MANIFEST) == 2
    assert install.base_files() == installed
    if code == 0:
        assert read_report(tmp_path / "report.json")["manifest_version"] == new_version
