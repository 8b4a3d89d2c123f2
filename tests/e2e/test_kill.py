"""An update killed at any moment leaves every installed file whole, old or new, and the next run
completes it.

The kill test runs real updates of a few hundred files and stops them with SIGKILL after a random
delay. Its seed is printed, and NORVANE_KILL_SEED repeats a run; NORVANE_KILLS sets how many kills
each kind of installation gets (the default keeps the whole test near a minute)."""

import os
import pathlib
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import BINARY
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (LIST_NAME, MTIME, Dir_Location, Server_Location, crc32, files_in,
                            transcript, update, write_list)

PART_SUFFIX = ".norvane-part"
FILE_COUNT = 300
SMALLEST, LARGEST = 1024, 64 * 1024
KILLS_PER_KIND = int(os.environ.get("NORVANE_KILLS", "15"))
# Rounds whose kill lands after the run has ended do not count; this bounds the search.
ROUNDS_PER_KILL = 6
ENV = {"TZ": "UTC", "PATH": "/usr/bin:/bin", "NORVANE_TIMEOUT": "5"}
SHM = pathlib.Path("/dev/shm")


class Versions:
    """The old installation and the new one that the location serves: every file of the new set
    is either new or replaces an old version, and the list file itself is kept (-sl)."""

    def __init__(self, rng, root):
        self.new = {}
        self.old = {}
        for i in range(FILE_COUNT):
            name = "f%03d.%s" % (i, "vdb" if i % 3 else "txt")
            self.new[name] = rng.randbytes(rng.randint(SMALLEST, LARGEST))
            # One in ten is not installed yet.
            if rng.random() >= 0.1:
                self.old[name] = rng.randbytes(rng.randint(SMALLEST, LARGEST))
        write_list(root, self.new, mtime=MTIME)
        self.new[LIST_NAME] = (root / LIST_NAME).read_bytes()
        self.old[LIST_NAME] = "".join("+%s,%08x\n" % (n, crc32(d)) for n, d in self.old.items()
                                      if n != LIST_NAME).encode()
        self.last_name = max(n for n in self.new if n != LIST_NAME)

    def install_old(self, base):
        shutil.rmtree(base, ignore_errors=True)
        base.mkdir(parents=True)
        for name, data in self.old.items():
            (base / name).write_bytes(data)
        # The list file of an older update carries that update's time; only the new list's time
        # may make a quick update stop early.
        os.utime(base / LIST_NAME, (MTIME - 86400, MTIME - 86400))


class Output_Reader(threading.Thread):
    """Drains the program's output and tells when the last file has been fetched: from then on
    the run installs."""

    def __init__(self, stream, last_line):
        super().__init__(daemon=True)
        self.stream = stream
        self.last_line = last_line.encode()
        self.text = b""
        self.fetched = threading.Event()
        self.fetched_at = None

    def run(self):
        while True:
            chunk = os.read(self.stream.fileno(), 65536)
            if not chunk:
                break
            self.text += chunk
            if not self.fetched.is_set() and self.last_line in self.text \
                    and self.text.endswith(b"\n"):
                self.fetched_at = time.monotonic()
                self.fetched.set()
        self.fetched.set()


def settings_switch(base, transfer):
    """"-si", or with [Transfer] keys none: a Norvane.ini beside BaseDir holds them."""
    if not transfer:
        return ["-si"]
    (base.parent / "Norvane.ini").write_text("[General]\nConnectionType=1\n[Transfer]\n" +
                                             transfer)
    return []


def start(location, base, temp, last_name, transfer=""):
    words = settings_switch(base, transfer)
    proc = subprocess.Popen([str(BINARY), *words, "-sl", "-url", location.url, "-app",
                             str(base), "-tmp", str(temp)], cwd=base.parent, env=ENV,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    reader = Output_Reader(proc.stdout, "Download new file %s " % last_name)
    reader.start()
    return proc, reader


def finish(proc, reader):
    proc.wait()
    reader.join()
    proc.stdout.close()


def check_whole(versions, base, temp_on_other_fs, where):
    """Every file of BaseDir is its old or its new version, whole. Gives the number of files that
    are new already."""
    found = {p.name: p for p in base.iterdir()}
    new_count = 0
    for name, path in found.items():
        if name.endswith(PART_SUFFIX):
            # Only the copy beside a target, and only when copying across file systems.
            assert temp_on_other_fs and name[:-len(PART_SUFFIX)] in versions.new, where
            assert path.is_file(), where
            continue
        assert name in versions.new, "%s: stray %s" % (where, name)
        crc = crc32(path.read_bytes())
        allowed = {crc32(versions.new[name])}
        if name in versions.old:
            allowed.add(crc32(versions.old[name]))
        assert crc in allowed, "%s: %s is neither its old nor its new version" % (where, name)
        new_count += crc == crc32(versions.new[name])
    for name in versions.old:
        assert name in found, "%s: %s was lost" % (where, name)
    return new_count


def check_complete(versions, base, temp, where):
    assert files_in(base) == versions.new, where
    assert not list(base.glob("*" + PART_SUFFIX)), where
    # Copies already installed may stay behind in TempDir when a kill came between the
    # installation and the removal of the copy; nothing else may.
    for name, data in files_in(temp).items():
        assert data == versions.new.get(name), "%s: %s left in TempDir" % (where, name)


@pytest.fixture
def other_fs_dir(tmp_path):
    """A directory on another file system than tmp_path."""
    if not SHM.is_dir() or os.stat(SHM).st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no /dev/shm on another file system")
    path = pathlib.Path(tempfile.mkdtemp(prefix="norvane-kill-", dir=SHM))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def kill_seed():
    seed = os.environ.get("NORVANE_KILL_SEED")
    seed = int(seed) if seed else random.SystemRandom().randrange(2 ** 32)
    print("kill test seed %d (NORVANE_KILL_SEED=%d repeats it)" % (seed, seed))
    return seed


@pytest.mark.parametrize("kind, temp_on_other_fs, transfer", [
    ("dir", False, ""), ("dir", True, ""), ("http", False, ""), ("http", True, ""),
    ("http", False, "Resume=1\nTransfers=8\n"),
], ids=["dir", "dir, TempDir elsewhere", "http", "http, TempDir elsewhere",
        "http, Resume=1 and Transfers=8"])
def test_killed_update_leaves_whole_files_and_the_next_run_completes(
        request, tmp_path, make_http_server, kill_seed, kind, temp_on_other_fs, transfer):
    rng = random.Random("%d %s %s %s" % (kill_seed, kind, temp_on_other_fs, transfer))
    root = tmp_path / "location"
    versions = Versions(rng, root)
    location = Dir_Location(root) if kind == "dir" else Server_Location(make_http_server(root=root))
    base = tmp_path / "run" / "base"
    if temp_on_other_fs:
        temp = request.getfixturevalue("other_fs_dir") / "temp"
    else:
        temp = tmp_path / "run" / "temp"

    # One run to its end gives the span over which the kills are spread.
    versions.install_old(base)
    started = time.monotonic()
    proc, reader = start(location, base, temp, versions.last_name, transfer)
    finish(proc, reader)
    whole_run = time.monotonic() - started
    assert proc.returncode == 0, reader.text[-500:]
    installing = whole_run - (reader.fetched_at - started)
    check_complete(versions, base, temp, "first run")

    kills = mixed = parts = 0
    for round_no in range(KILLS_PER_KIND * ROUNDS_PER_KILL):
        if kills >= KILLS_PER_KIND and mixed > 0 and (parts > 0 or not temp_on_other_fs):
            break
        versions.install_old(base)
        shutil.rmtree(temp, ignore_errors=True)
        # Every other round aims at the installation, where a kill can leave old and new mixed;
        # the others anywhere in the run.
        during_install = round_no % 2 == 1
        delay = rng.uniform(0, (installing if during_install else whole_run) * 1.2)
        where = "seed %d, round %d, delay %.3f s%s" % (
            kill_seed, round_no, delay, " after the last fetch" if during_install else "")
        proc, reader = start(location, base, temp, versions.last_name, transfer)
        if during_install:
            reader.fetched.wait(60)
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        finish(proc, reader)
        if proc.returncode == -signal.SIGKILL:
            kills += 1
            new_count = check_whole(versions, base, temp_on_other_fs, where)
            mixed += 0 < new_count < len(versions.new)
            parts += any(base.glob("*" + PART_SUFFIX))
        else:
            assert proc.returncode == 0, "%s: %s" % (where, reader.text[-500:])

        # Half of the following runs are quick updates, which must not take the kept list file
        # for a finished update.
        quick = ["-qu"] if rng.random() < 0.5 else []
        where += ", following run%s" % (" with -qu" if quick else "")
        words = settings_switch(base, transfer)
        following = subprocess.run([str(BINARY), *words, "-sl", *quick, "-url", location.url,
                                    "-app", str(base), "-tmp", str(temp)], cwd=base.parent,
                                   env=ENV, stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=120)
        assert following.returncode == 0, "%s: %s" % (where, following.stdout[-500:])
        check_complete(versions, base, temp, where)

    continued = sum("Range" in q["headers"] for q in location.requests())
    print("%s: %d kills, %d with old and new files mixed, %d with a part file, %d requests "
          "that continued a partial" % (request.node.callspec.id, kills, mixed, parts,
                                        continued))
    assert kills >= KILLS_PER_KIND
    assert mixed > 0
    # Across file systems some kill must have caught a copy beside its target.
    assert parts > 0 or not temp_on_other_fs


# -- leftovers of an installation across file systems -----------------------------------------

def plant_leftovers(base):
    """Part files as a killed installation leaves them, and files that merely look alike."""
    (base / "a.txt.norvane-part").write_bytes(b"half of a")
    (base / "same.txt.norvane-part").write_bytes(b"half of same")
    (base / (LIST_NAME + PART_SUFFIX)).write_bytes(b"half a list")
    (base / "mine.norvane-part").write_bytes(b"the user's own")
    (base / "dir.txt.norvane-part").mkdir()
    (base / "link.txt.norvane-part").symlink_to(base / "mine.norvane-part")


def test_part_files_of_listed_names_are_removed_when_installing(norvane, tmp_path, install):
    location = Dir_Location(tmp_path / "location")
    write_list(location.root, {"a.txt": b"alpha", "same.txt": b"same", "dir.txt": b"d",
                               "link.txt": b"l", "shipped.txt": b"s",
                               "shipped.txt.norvane-part": b"shipped"})
    (install.base / "same.txt").write_bytes(b"same")
    # A file of the product whose name only looks like a leftover.
    (install.base / "shipped.txt.norvane-part").write_bytes(b"shipped")
    plant_leftovers(install.base)

    r = update(norvane, install, location, "-sl")

    assert r.code == 0
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK",
                                  "Download new file a.txt . OK", "Download new file dir.txt . OK",
                                  "Download new file link.txt . OK",
                                  "Download new file shipped.txt . OK")
    assert sorted(p.name for p in install.base.iterdir()) == [
        "a.txt", "dir.txt", "dir.txt.norvane-part", "kavrel32.lst", "link.txt",
        "link.txt.norvane-part", "mine.norvane-part", "same.txt", "shipped.txt",
        "shipped.txt.norvane-part"]
    assert (install.base / "mine.norvane-part").read_bytes() == b"the user's own"
    assert (install.base / "shipped.txt.norvane-part").read_bytes() == b"shipped"
    assert (install.base / "link.txt.norvane-part").is_symlink()


def test_failed_run_leaves_part_files_with_base_dir_unchanged(norvane, tmp_path, install):
    location = Dir_Location(tmp_path / "location")
    write_list(location.root, {"a.txt": b"alpha", "b.txt": b"bravo"})
    (location.root / "b.txt").unlink()
    plant_leftovers(install.base)
    before = files_in(install.base)

    r = update(norvane, install, location, "-sl")

    assert r.code == 1
    assert files_in(install.base) == before
