"""A site mirror (-md, MirrorDir): each installed set is published as a snapshot of its own under
the mirror directory and `current` is switched to it in one rename, so that clients served
DIR/current/ over HTTP always find a whole set, a signed one included; old snapshots go after
MirrorGrace, a run that installed nothing publishes nothing but mends `current`, nothing in the
mirror directory is written or removed through a link it did not make, and a mirror run killed
at any moment never leaves `current` naming an unfinished snapshot."""

import fcntl
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

from conftest import BINARY
from report_helpers import read_report
from test_kill import ENV, kill_seed, other_fs_dir  # noqa: F401 - fixtures
from test_publish import MINISIGN, keys, publish  # noqa: F401 - fixture
from test_signed_sets import MANIFEST, SIGNATURE, SIGNED_LINES, build, trust_settings
from update_helpers import (LIST_NAME, MTIME, QUICK_DONE, Dir_Location, Install,
                            Server_Location, crc32, files_in, mtime, transcript, write_ini,
                            write_list)

SNAPSHOT = re.compile(r"set-\d{8}T\d{6}Z-[0-9a-f]{8}")
SET = {"daily.vdb": b"signatures\n" * 300, "engine.vdb": bytes(range(256)) * 20,
       "Readme.txt": b"read me\n"}
NEXT_SET = {"daily.vdb": b"new signatures\n" * 300, "engine.vdb": SET["engine.vdb"],
            "extra.vdb": b"extra\n"}
# A snapshot's name that no run of the tests makes.
OLD_NAME = "set-20200101T000000Z-0000abcd"


def fetched(files, names=None):
    """The progress lines of a run that fetches `names` (default: all) of `files`."""
    return ["Download file kavrel32.lst . OK"] + [
        "Download new file %s %s OK" % (name, "." * ((len(files[name]) + 1023) // 1024))
        for name in (files if names is None else names)]


def published(mirror, linked, copied=0):
    """The line of a run that published, naming the snapshot `current` names now."""
    return "Published %s\\%s as current: %d linked, %d copied" % (
        mirror, os.readlink(mirror / "current"), linked, copied)


def snapshots(mirror):
    return sorted(p.name for p in mirror.iterdir() if SNAPSHOT.fullmatch(p.name))


def shown_set(mirror):
    """{name: bytes} of the snapshot that `current` names, after checking that `current` is a
    relative link to a snapshot of this directory that is complete: every file its list names
    with the listed CRC-32, and nothing else beside the list and a signed set's two files. The
    snapshot is read through one descriptor, as a web server that resolved `current` once."""
    target = os.readlink(mirror / "current")
    assert SNAPSHOT.fullmatch(target), target
    fd = os.open(mirror / target, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    try:
        files = {}
        for name in os.listdir(fd):
            with open(os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fd), "rb") as f:
                files[name] = f.read()
    finally:
        os.close(fd)
    listed = {}
    for line in files[LIST_NAME].decode().splitlines():
        name, _, crc = line[1:].partition(",")
        listed[name] = int(crc, 16)
    extra = set(files) - set(listed) - {LIST_NAME, MANIFEST, SIGNATURE}
    assert not extra, "%s holds unlisted %s" % (target, sorted(extra))
    for name, crc in listed.items():
        assert name in files, "%s lacks %s" % (target, name)
        assert crc32(files[name]) == crc, "%s: %s is not the listed version" % (target, name)
    return files


def with_list(location, files):
    return dict(files, **{LIST_NAME: (location.root / LIST_NAME).read_bytes()})


class Mirror_Host:
    """The host that keeps the mirror: its installation, its working directory (its log, report
    and settings) and the mirror directory."""

    def __init__(self, root, location, mirror=None):
        self.root = pathlib.Path(root)
        self.location = location
        self.install = Install(self.root)
        self.mirror = pathlib.Path(mirror or self.root / "mirror")
        self.report = self.root / "report.json"

    def run(self, norvane, *switches, ini=None):
        """One mirror run; `ini` is the [General] text of a settings file, None for none."""
        words = ["-si"] if ini is None else []
        if ini is not None:
            write_ini(self.root, general=ini, servers=[self.location.url])
        result = norvane(*words, "-url", self.location.url, *self.install.args(), "-md",
                         str(self.mirror), "-rp", str(self.report), *switches, cwd=self.root)
        result.report = read_report(self.report)["mirror"]
        return result


@pytest.fixture
def origin(make_http_server):
    location = Server_Location(make_http_server())
    write_list(location.root, SET, mtime=MTIME)
    return location


@pytest.fixture
def mirror_host(tmp_path, origin):
    return Mirror_Host(tmp_path / "host", origin)


def client_update(norvane, root, url, extra=""):
    """A client of the mirror in a directory of its own. Gives the run and its installation."""
    client = Install(root)
    write_ini(root, servers=[url], extra=extra)
    return norvane(*client.args(), cwd=root), client


# -- publishing ----------------------------------------------------------------------------------

@pytest.mark.parametrize("file_system", ["same", "other"])
def test_the_installed_set_is_published_as_a_snapshot_that_clients_update_from(
        request, norvane, tmp_path, origin, make_http_server, file_system):
    mirror = None
    if file_system == "other":
        mirror = request.getfixturevalue("other_fs_dir") / "mirror"
    host = Mirror_Host(tmp_path / "host", origin, mirror)

    r = host.run(norvane)

    linked, copied = (4, 0) if file_system == "same" else (0, 4)
    assert r.code == 0, r.stdout
    assert r.stdout == transcript(origin, *fetched(SET), published(host.mirror, linked, copied))
    assert r.log.endswith(r.stdout)
    name = os.readlink(host.mirror / "current")
    assert sorted(os.listdir(host.mirror)) == ["current", name]
    assert shown_set(host.mirror) == with_list(origin, SET)
    for file in SET:
        shown, installed = host.mirror / name / file, host.install.base / file
        assert os.path.samefile(shown, installed) == (file_system == "same"), file
        # Clients of the mirror get the origin's file times.
        assert mtime(shown) == MTIME, file
    assert r.report == {"directory": str(host.mirror) + "\\", "action": "published",
                        "current": name, "previous": None, "linked": linked, "copied": copied,
                        "removed": [], "reason": None}

    site = make_http_server(root=host.mirror)
    c, client = client_update(norvane, tmp_path / "client", site.url + "current/")
    assert c.code == 0, c.stdout
    assert client.base_files() == SET
    assert {mtime(client.base / file) for file in SET} == {MTIME}


def test_each_new_set_gets_a_new_snapshot_and_current_switches_to_it_whole(
        norvane, mirror_host, origin):
    first = mirror_host.run(norvane)
    old = os.readlink(mirror_host.mirror / "current")
    old_set = with_list(origin, SET)
    (origin.root / "Readme.txt").unlink()
    write_list(origin.root, NEXT_SET, mtime=MTIME)

    r = mirror_host.run(norvane)

    assert first.code == 0 and r.code == 0, r.stdout
    assert r.stdout == transcript(origin, *fetched(NEXT_SET, ["daily.vdb", "extra.vdb"]),
                                  published(mirror_host.mirror, 4))
    new = os.readlink(mirror_host.mirror / "current")
    assert (mirror_host.mirror / "current").is_symlink() and new != old
    assert snapshots(mirror_host.mirror) == sorted([old, new])
    assert shown_set(mirror_host.mirror) == with_list(origin, NEXT_SET)
    # The snapshot shown before keeps its own set for the clients still reading it.
    assert files_in(mirror_host.mirror / old) == old_set
    assert r.report["previous"] == old and r.report["current"] == new


# Each case: the origin's next set (the files and the CRC-32 its list gives some of them), the
# switches of the mirror run, and the file that keeps the set from being published.
NOT_WHOLE = {
    # The built-in rules never fetch programs.
    "a program the rules leave out": (dict(SET, **{"engine.dll": b"program"}), None, [],
                                      "engine.dll: No such file or directory"),
    # -nc installs it all the same.
    "a file that is not the listed version": (SET, {"daily.vdb": 0x1234}, ["-nc"],
                                              "daily.vdb: not the listed version"),
}


@pytest.mark.parametrize("case", NOT_WHOLE)
def test_a_set_the_installation_does_not_hold_as_listed_is_not_published(
        norvane, mirror_host, origin, case):
    files, crcs, switches, refusal = NOT_WHOLE[case]
    assert mirror_host.run(norvane).code == 0
    before = sorted(os.listdir(mirror_host.mirror))
    write_list(origin.root, dict(files, **{"daily.vdb": b"next signatures\n"}), crcs=crcs,
               mtime=MTIME)

    r = mirror_host.run(norvane, *switches)

    assert r.code == 3, r.stdout
    assert r.stdout.endswith("Download new file daily.vdb . OK\nError: cannot publish %s\\%s\n"
                             % (mirror_host.install.base, refusal))
    assert sorted(os.listdir(mirror_host.mirror)) == before
    assert r.report["action"] == "failed"
    assert r.report["reason"].endswith(refusal)


def test_one_run_at_a_time_publishes_and_a_later_one_publishes_what_it_left(
        norvane, mirror_host, origin):
    mirror_host.mirror.mkdir()
    held = os.open(mirror_host.mirror, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = mirror_host.run(norvane)
    finally:
        os.close(held)

    assert r.code == 15
    assert r.stdout == transcript(origin, *fetched(SET),
                                  "Error: another run holds %s\\" % mirror_host.mirror)
    assert os.listdir(mirror_host.mirror) == []
    assert mirror_host.install.base_files() == with_list(origin, SET)
    later = mirror_host.run(norvane)
    assert later.code == 0
    assert later.stdout == transcript(origin, "Download file kavrel32.lst . OK",
                                      published(mirror_host.mirror, 4))


# -- a run that installs nothing -----------------------------------------------------------------

def plant_unfinished(mirror, name):
    """`current` naming a snapshot that a stopped run left half made."""
    half = mirror / (".new-" + name)
    half.mkdir()
    os.link(mirror / name / "daily.vdb", half / "daily.vdb")
    replace_current(mirror, half.name)


def replace_current(mirror, target):
    (mirror / "current.tmp").symlink_to(target)
    os.replace(mirror / "current.tmp", mirror / "current")


# Each case: what is done to the mirror after a first run (given it and its snapshot's name),
# whether the next run, which has nothing to install, publishes anew, and its switches.
CURRENT_CASES = {
    "current shows the set": (lambda mirror, name: None, False, []),
    "current shows the set, quick check": (lambda mirror, name: None, False, ["-qu"]),
    "current missing": (lambda mirror, name: (mirror / "current").unlink(), True, []),
    "current missing, quick check": (lambda mirror, name: (mirror / "current").unlink(), True,
                                     ["-qu"]),
    "current broken": (lambda mirror, name: replace_current(mirror, OLD_NAME), True, []),
    "current names an unfinished snapshot": (plant_unfinished, True, []),
    "current names another directory": (
        lambda mirror, name: (mirror / "other").mkdir() or replace_current(mirror, "other"),
        True, []),
}


@pytest.mark.parametrize("case", CURRENT_CASES)
def test_a_run_that_installs_nothing_publishes_only_to_mend_current(
        norvane, mirror_host, origin, case):
    change, publishes, switches = CURRENT_CASES[case]
    assert mirror_host.run(norvane).code == 0
    first = os.readlink(mirror_host.mirror / "current")
    change(mirror_host.mirror, first)

    r = norvane("-si", "-url", origin.url, *mirror_host.install.args(), "-md",
                str(mirror_host.mirror), *switches, cwd=mirror_host.root)

    assert r.code == 0, r.stdout
    lines = [QUICK_DONE if switches else "Download file kavrel32.lst . OK"]
    if publishes:
        lines.append(published(mirror_host.mirror, 4))
        assert snapshots(mirror_host.mirror) == sorted(
            [first, os.readlink(mirror_host.mirror / "current")])
    else:
        assert snapshots(mirror_host.mirror) == [first]
        assert os.readlink(mirror_host.mirror / "current") == first
    assert r.stdout == transcript(origin, *lines)
    assert shown_set(mirror_host.mirror) == with_list(origin, SET)
    # What a stopped run left is gone; a directory of the administrator's stays.
    assert not [n for n in os.listdir(mirror_host.mirror) if n.startswith(".new-")]
    assert (mirror_host.mirror / "other").is_dir() == (case == "current names another directory")


# -- old snapshots ------------------------------------------------------------------------------

def age(path, seconds):
    then = time.time() - seconds
    os.utime(path, (then, then), follow_symlinks=False)


@pytest.mark.parametrize("grace, setting", [(86400, None), (60, "MirrorGrace=60")],
                         ids=["default", "MirrorGrace=60"])
def test_a_superseded_snapshot_is_removed_once_its_grace_is_over_and_not_before(
        norvane, mirror_host, origin, grace, setting):
    assert mirror_host.run(norvane, ini=setting or "").code == 0
    old = os.readlink(mirror_host.mirror / "current")
    # Shown for ages before it is superseded: its grace begins at the switch.
    age(mirror_host.mirror / old, 10 * grace)
    write_list(origin.root, NEXT_SET, mtime=MTIME)
    r = mirror_host.run(norvane, ini=setting or "")
    new = os.readlink(mirror_host.mirror / "current")
    assert r.code == 0 and r.report["removed"] == []
    assert snapshots(mirror_host.mirror) == sorted([old, new])

    for elapsed, removed in [(grace - 30, []), (grace + 30, [old])]:
        age(mirror_host.mirror / old, elapsed)
        # The one shown stays whatever its age.
        age(mirror_host.mirror / new, 10 * grace)
        r = mirror_host.run(norvane, ini=setting or "")
        assert r.code == 0, r.stdout
        assert r.report["action"] == "unchanged"
        assert r.report["removed"] == removed, elapsed
        assert snapshots(mirror_host.mirror) == sorted({old, new} - set(removed))
    assert shown_set(mirror_host.mirror) == with_list(origin, NEXT_SET)


# -- a signed set -------------------------------------------------------------------------------

@pytest.mark.skipif(MINISIGN is None, reason="the minisign package is missing")
def test_a_signed_set_is_published_whole_and_its_clients_update_from_the_mirror(
        norvane, tmp_path, keys, make_http_server):
    origin = Server_Location(make_http_server())
    build(origin.root, SET, keys[0])
    host = Mirror_Host(tmp_path / "host", origin)
    write_ini(host.root, servers=[origin.url], extra=trust_settings(keys[1]))
    r = norvane(*host.install.args(), "-md", str(host.mirror), cwd=host.root)

    assert r.code == 0, r.stdout
    signed = sorted(SET, key=lambda n: n.encode())
    assert r.stdout == transcript(origin, *SIGNED_LINES, *fetched(SET, signed),
                                  published(host.mirror, 6))
    shown = shown_set(host.mirror)
    assert shown == {name: (origin.root / name).read_bytes()
                     for name in [*SET, LIST_NAME, MANIFEST, SIGNATURE]}
    current = host.mirror / "current"
    assert publish("verify", current, "--pub", keys[1]).returncode == 0

    site = make_http_server(root=host.mirror)
    c, client = client_update(norvane, tmp_path / "client", site.url + "current/",
                              extra=trust_settings(keys[1]))
    assert c.code == 0, c.stdout
    assert c.stdout.endswith("".join(line + "\n" for line in
                                     SIGNED_LINES + fetched(SET, signed)))
    assert client.base_files() == SET
    assert (tmp_path / "client" / "Norvane.trust").is_file()

    # A quick check that finds the set current still mends `current` with the signed files.
    current.unlink()
    q = norvane(*host.install.args(), "-md", str(host.mirror), "-qu", cwd=host.root)
    assert q.code == 0, q.stdout
    assert q.stdout.endswith(published(host.mirror, 6) + "\n")
    assert shown_set(host.mirror) == shown


# -- links in the mirror directory --------------------------------------------------------------

def plant_expired_with_link(mirror, victim):
    (mirror / OLD_NAME).mkdir()
    (mirror / OLD_NAME / "daily.vdb").symlink_to(victim / "daily.vdb")
    age(mirror / OLD_NAME, 3600)


# Each case: what is planted in the mirror directory before the first run, given it and a
# directory of someone else's that must stay as it is; the code and the last line of the run.
PLANTED = {
    "current links outside": (lambda mirror, victim: (mirror / "current").symlink_to(victim),
                              0, None),
    "current names a link at a snapshot name": (
        lambda mirror, victim: (mirror / OLD_NAME).symlink_to(victim)
        or (mirror / "current").symlink_to(OLD_NAME), 0, None),
    "a link at an unfinished snapshot's name": (
        lambda mirror, victim: (mirror / (".new-" + OLD_NAME)).symlink_to(victim), 0, None),
    "a link in an expired snapshot": (plant_expired_with_link, 0, None),
    "current is a directory": (
        lambda mirror, victim: (mirror / "current").mkdir(), 3,
        "Error: cannot replace {mirror}\\current: not a symbolic link"),
}


@pytest.mark.parametrize("case", PLANTED)
def test_nothing_is_written_or_removed_through_a_link_planted_in_the_mirror_directory(
        norvane, tmp_path, mirror_host, origin, case):
    plant, code, line = PLANTED[case]
    victim = tmp_path / "victim"
    victim.mkdir()
    for name in SET:
        (victim / name).write_bytes(b"someone else's\n")
    mirror_host.mirror.mkdir()
    plant(mirror_host.mirror, victim)
    planted = {p.name: p.is_symlink() for p in mirror_host.mirror.iterdir()}

    r = mirror_host.run(norvane, ini="MirrorGrace=60")

    assert r.code == code, r.stdout
    if code == 0:
        assert r.stdout.endswith(published(mirror_host.mirror, 4) + "\n")
        assert shown_set(mirror_host.mirror) == with_list(origin, SET)
    else:
        assert r.stdout.endswith(line.format(mirror=mirror_host.mirror) + "\n")
        assert sorted(os.listdir(mirror_host.mirror)) == sorted(planted)
    assert files_in(victim) == {name: b"someone else's\n" for name in SET}
    for name, link in planted.items():
        if name == "current" or (name == OLD_NAME and not link):
            continue
        # A link the run did not make stays a link, and where it points stays as it was.
        assert (mirror_host.mirror / name).is_symlink() == link, name
    # An expired snapshot goes, its links with it, never what they name.
    assert (mirror_host.mirror / OLD_NAME).exists() == (
        case == "current names a link at a snapshot name")


# -- killed mirror runs -------------------------------------------------------------------------

KILL_FILES = 400
KILLS = int(os.environ.get("NORVANE_MIRROR_KILLS", "10"))
ROUNDS = 8 * KILLS


def store(directory, files):
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    for name, data in files.items():
        (directory / name).write_bytes(data)


class Killer(threading.Thread):
    """Kills the run `delay` seconds after it starts or, with `when_publishing`, after a snapshot
    being made appears in the mirror directory."""

    def __init__(self, proc, mirror, delay, when_publishing):
        super().__init__(daemon=True)
        self.proc, self.mirror = proc, mirror
        self.delay, self.when_publishing = delay, when_publishing

    def run(self):
        if self.when_publishing:
            while self.proc.poll() is None and not any(
                    n.startswith(".new-set-") for n in os.listdir(self.mirror)):
                pass
        time.sleep(self.delay)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)


def test_a_killed_mirror_run_never_leaves_current_naming_an_unfinished_snapshot(
        tmp_path, kill_seed):
    rng = random.Random("%d mirror" % kill_seed)
    old = {"f%04d.vdb" % i: rng.randbytes(rng.randint(16, 512)) for i in range(KILL_FILES)}
    new = {name: rng.randbytes(rng.randint(16, 512)) if rng.random() < 0.5 else data
           for name, data in old.items()}
    old_location = Dir_Location(tmp_path / "old")
    new_location = Dir_Location(tmp_path / "new")
    write_list(old_location.root, old, mtime=MTIME)
    write_list(new_location.root, new, mtime=MTIME)
    old, new = with_list(old_location, old), with_list(new_location, new)
    base, temp, mirror = tmp_path / "base", tmp_path / "temp", tmp_path / "mirror"

    def mirror_run(location):
        return subprocess.Popen([str(BINARY), "-si", "-url", location.url, "-app", str(base),
                                 "-tmp", str(temp), "-md", str(mirror)], cwd=tmp_path, env=ENV,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    assert mirror_run(old_location).wait() == 0
    old_snapshot = os.readlink(mirror / "current")
    spans = {}
    for kind in ("update", "publish"):
        store(base, old if kind == "update" else new)
        replace_current(mirror, old_snapshot)
        started = time.monotonic()
        assert mirror_run(new_location).wait() == 0
        spans[kind] = time.monotonic() - started

    kills = caught = 0
    for round_no in range(ROUNDS):
        if kills >= KILLS and caught > 0:
            break
        # A whole update, or a run that finds the set installed and only publishes it.
        kind = ("update", "publish")[round_no % 2]
        when_publishing = round_no % 4 == 3
        store(base, old if kind == "update" else new)
        shutil.rmtree(temp, ignore_errors=True)
        replace_current(mirror, old_snapshot)
        delay = rng.uniform(0, 0.002 if when_publishing else spans[kind] * 1.2)
        where = "seed %d, round %d, %s, delay %.3f s%s" % (
            kill_seed, round_no, kind, delay, " into publishing" if when_publishing else "")
        proc = mirror_run(new_location)
        killer = Killer(proc, mirror, delay, when_publishing)
        killer.start()
        code = proc.wait()
        killer.join()
        if code == -signal.SIGKILL:
            kills += 1
            caught += any(n.startswith(".new-set-") for n in os.listdir(mirror))
            assert shown_set(mirror) in (old, new), where
        else:
            assert code == 0, where

        following = mirror_run(new_location)
        assert following.wait() == 0, where
        assert shown_set(mirror) == new, where
        assert files_in(base) == new, where
        assert not [n for n in os.listdir(mirror) if n.startswith(".new-")], where

    print("%d kills in %d rounds, %d caught a snapshot being made" % (kills, round_no + 1, caught))
    assert kills >= KILLS
    assert caught > 0
