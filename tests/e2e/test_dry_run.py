"""-dr: the list stage as usual, then one line per listed entry and a summary; neither the
product nor the temporary directory is created, written or locked, and what it shows is what a
real run then does."""

import fcntl
import os
import re

import pytest

from report_helpers import read_report
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (LIST_NAME, QUICK_DONE, Dir_Location, closed_port, make_location,
                            update, write_list)

SERVED = {"same.vdb": b"same\n", "new.vdb": b"n" * 3000, "changed.txt": b"new text\n",
          "engine.dll": b"new engine", "notes.abc": b"excluded", "other.cfg": b"new other",
          "extra.cfg": b"extra"}
INSTALLED = {"same.vdb": b"same\n", "changed.txt": b"old text\n", "engine.dll": b"old engine",
             "other.cfg": b"old other"}
UNSAFE = "..\\evil.vdb"
LIMITED_RULES = ("[General]\nConnectionType=1\nEnableExtendedRules=1\nExtendedRules=*1, +2\n"
                 "[Group1]\nMaxSize=-1\nmask1=*.vdb,100\nmask2=*.txt\n"
                 "[Group2]\nMaxSize=-1\nmask1=*.cfg\n")
# Options, then the settings file (None: none is read).
SCENARIOS = {
    "default": (["-exc", "abc"], None),
    "add only": (["-ao"], None),
    "update other": (["-uo"], None),
    "size limit": ([], LIMITED_RULES),
}
LINE = re.compile(r"^([-+*=!]) (.*?)(?: \((.*)\))?$")
# What a real run's report says of an entry that the dry run marked so.
REAL_ACTIONS = {"+": {"installed"}, "*": {"installed"}, "=": {"same"},
                "-": {"skipped", "too-big"}, "!": {"unsafe"}}


def tree(directory):
    """Every path under `directory` with its kind, bytes, mode and times."""
    state = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            data = open(path, "rb").read() if os.path.isfile(path) else None
            state[os.path.relpath(path, directory)] = (info.st_mode, info.st_mtime_ns,
                                                       info.st_ctime_ns, data)
    info = os.lstat(directory)
    state["."] = (info.st_mode, info.st_mtime_ns, info.st_ctime_ns)
    return state


def dry_lines(stdout):
    """The entry lines and the summary of a dry run's transcript."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("Download file " + LIST_NAME))
    entries = [LINE.match(line).groups() for line in lines[start + 1:-1]]
    return entries, lines[-1]


def run_both(norvane, install, location, tmp_path, args, settings):
    """A dry run, with the directories' state before and after it, then a real run."""
    words = args
    if settings is not None:
        (tmp_path / "Norvane.ini").write_text(settings)
    private = tmp_path / "private-tmp"
    private.mkdir()
    before = tree(install.base), tree(location.root)
    dry = update(norvane, install, location, "-dr", "-rp", str(tmp_path / "dry.json"), *words,
                 ini=settings is not None, env={"TMPDIR": str(private)})
    assert (tree(install.base), tree(location.root)) == before
    assert not install.temp.exists()
    assert list(private.iterdir()) == []
    real = update(norvane, install, location, "-rp", str(tmp_path / "real.json"), *words,
                  ini=settings is not None)
    return dry, real


@pytest.mark.parametrize("kind, scenario", [
    ("http", "default"), ("ftp", "default"), ("dir", "default"), ("http", "add only"),
    ("dir", "update other"), ("http", "size limit"), ("ftp", "size limit"),
])
def test_dry_run_changes_nothing_and_predicts_the_real_run(norvane, request, tmp_path_factory,
                                                           tmp_path, install, kind, scenario):
    location = make_location(kind, request, tmp_path_factory)
    write_list(location.root, SERVED, extra_lines=["+%s,12345678" % UNSAFE])
    for name, data in INSTALLED.items():
        (install.base / name).write_bytes(data)
    args, settings = SCENARIOS[scenario]

    dry, real = run_both(norvane, install, location, tmp_path, args, settings)

    assert (dry.code, real.code) == (0, 0), dry.stdout + real.stdout
    entries, summary = dry_lines(dry.stdout)
    report = read_report(tmp_path / "real.json")
    assert [name for _, name, _ in entries] == [e["name"] for e in report["entries"]]
    for (mark, name, reason), entry in zip(entries, report["entries"]):
        assert entry["action"] in REAL_ACTIONS[mark], (mark, name, entry)
        if mark in "+*":
            assert entry["local"] == ("missing" if mark == "+" else "differs"), name
        if mark in "-!":
            assert reason == entry["reason"], name
    fetched = [name for mark, name, _ in entries if mark in "+*"]
    assert re.findall(r"^Download new file (\S+) .* OK$", real.stdout, re.M) == fetched
    counts = {mark: sum(1 for m, _, _ in entries if m == mark) for mark in "+*=-!"}
    size = sum(len(SERVED[name]) for name in fetched)
    expected = "Dry run: %d to add, %d to replace, %d the same, %d skipped, %d refused " \
               "(%d bytes to fetch); nothing changed" % (counts["+"], counts["*"], counts["="],
                                                        counts["-"], counts["!"], size)
    assert summary == expected
    dry_report = read_report(tmp_path / "dry.json")
    assert dry_report["dry_run"] and not report["dry_run"]
    assert dry_report["totals"]["to-fetch"] == len(fetched)
    assert dry_report["totals"]["bytes"] == report["totals"]["bytes"] == size
    assert dry.stdout in dry.log


def test_dry_run_gives_each_reason(norvane, tmp_path_factory, request, tmp_path, install):
    location = make_location("dir", request, tmp_path_factory)
    write_list(location.root, SERVED, extra_lines=["+%s,12345678" % UNSAFE])
    for name, data in INSTALLED.items():
        (install.base / name).write_bytes(data)
    r = update(norvane, install, location, "-dr", "-exc", "abc")
    entries, _ = dry_lines(r.stdout)
    assert entries == [
        ("=", "same.vdb", None), ("+", "new.vdb", None), ("*", "changed.txt", None),
        ("-", "engine.dll", "rule *.dll never fetches it"),
        ("-", "notes.abc", "excluded extension: *.abc"),
        ("-", "other.cfg", "rule * never fetches it"),
        ("-", "extra.cfg", "rule * never fetches it"),
        ("!", UNSAFE, "unsafe name"),
    ]
    assert "Skipped unsafe file name" not in r.stdout


def test_dry_run_neither_creates_nor_locks_the_directories(norvane, tmp_path, install):
    location = Dir_Location(tmp_path / "location")
    write_list(location.root, {"a.txt": b"alpha"})
    held = os.open(install.base, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = update(norvane, install, location, "-dr")
        assert r.code == 0 and r.stdout.endswith("+ a.txt\nDry run: 1 to add, 0 to replace, "
                                                  "0 the same, 0 skipped (5 bytes to fetch); "
                                                  "nothing changed\n")
        assert update(norvane, install, location).code == 15
    finally:
        os.close(held)
    missing = tmp_path / "not" / "there"
    r = norvane("-si", "-url", location.url, "-app", str(missing), "-tmp", str(missing / "t"),
                "-dr")
    assert r.code == 0 and "+ a.txt\n" in r.stdout
    assert not (tmp_path / "not").exists()


@pytest.mark.parametrize("with_sn", [False, True])
def test_dry_run_shows_a_file_the_location_lacks_as_a_real_run_meets_it(norvane, http_server,
                                                                         install, with_sn):
    from update_helpers import Server_Location
    location = Server_Location(http_server)
    write_list(http_server.root, {"a.txt": b"alpha", "gone.txt": b"gone"})
    (http_server.root / "gone.txt").unlink()
    words = ["-sn"] if with_sn else []
    dry = update(norvane, install, location, "-dr", *words)
    entries, summary = dry_lines(dry.stdout)
    assert entries[1] == ("-" if with_sn else "!", "gone.txt", "HTTP status 404")
    assert summary.startswith("Dry run: 1 to add, 0 to replace, 0 the same, 0 skipped, 1 missing")
    real = update(norvane, install, location, *words)
    assert real.code == (0 if with_sn else 1)


def test_dry_run_ends_with_what_the_list_stage_gives(norvane, tmp_path, install):
    location = Dir_Location(tmp_path / "location")
    write_list(location.root, {"a.txt": b"alpha"})
    refused = "http://127.0.0.1:%d/" % closed_port()
    cases = [
        (["-url", refused], 11, "\nError: communication error\n\n"),
        (["-url", "http://[bad/"], 255, "Error: URL Parse Error\n"),
    ]
    for words, code, ending in cases:
        r = norvane("-si", *install.args(), "-dr", *words)
        assert (r.code, r.stdout.endswith(ending)) == (code, True), r.stdout
        assert not install.temp.exists()
    # A quick check that finds the list unchanged ends the dry run as it ends a real run.
    assert update(norvane, install, location, "-sl").code == 0
    before = tree(install.base)
    r = update(norvane, install, location, "-qu", "-dr")
    assert r.code == 0 and r.stdout.endswith(QUICK_DONE + "\n")
    assert tree(install.base) == before


# Each case sets up one HTTP location (twice: the dry run and the real run each get one of their
# own, so that what a server counts starts afresh), its words, and the code both end with.
MISSING = {"a.txt": b"alpha", "gone.txt": b"gone"}
STALL = {"/gone.txt": {"stall": 30}}
CODE_CASES = {
    "every file there": (None, [], 0),
    "a file missing": ("gone", [], 1),
    "a file missing, -sn": ("gone", ["-sn"], 0),
    "a file the location refuses": ({"/gone.txt": {"status": 403}}, [], 1),
    "a request that times out": (STALL, [], 2),
    "a transient failure, retried": ({"/gone.txt": {"status": 503, "times": 1}},
                                     ["Retries=2"], 0),
    "a transient failure, not retried": ({"/gone.txt": {"status": 503, "times": 1}}, [], 1),
    "no list file": ({"/kavrel32.lst": {"status": 404}}, [], 11),
    "a file missing here, there at the next location": ("gone", ["FileFailover=1", "second"], 0),
    "a file missing here and at the next location": ("gone", ["FileFailover=1", "second gone"],
                                                     1),
}


@pytest.mark.parametrize("case", sorted(CODE_CASES))
def test_dry_run_ends_with_the_code_of_the_real_run(norvane, make_http_server, tmp_path, install,
                                                    case):
    setup, words, expected = CODE_CASES[case]
    codes = []
    for run in ["dry", "real"]:
        first = make_http_server()
        write_list(first.root, MISSING)
        if setup == "gone":
            (first.root / "gone.txt").unlink()
        elif setup is not None:
            first.control(setup)
        servers = [first.url]
        if "second" in words or "second gone" in words:
            second = make_http_server()
            write_list(second.root, MISSING)
            if "second gone" in words:
                (second.root / "gone.txt").unlink()
            servers.append(second.url)
        keys = [w for w in words if "=" in w]
        switches = [w for w in words if w.startswith("-")]
        lines = ["[General]", "ConnectionType=1", "ApplicationPath=%s" % install.base,
                 "TempDirectory=%s" % install.temp, "[UpdateServers]"]
        lines += ["url%d=%s" % (n, url) for n, url in enumerate(servers, start=1)]
        lines += ["[Transfer]"] + keys
        (tmp_path / "Norvane.ini").write_text("\n".join(lines) + "\n")
        r = norvane(*(["-dr"] if run == "dry" else []), *switches, env={"NORVANE_TIMEOUT": "2"})
        codes.append(r.code)
        if run == "dry":
            assert not install.temp.exists() and not (install.base / "a.txt").exists()
    assert codes == [expected, expected], case
