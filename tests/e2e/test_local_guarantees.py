"""What a run guarantees about local files whatever it finds: no write, stamp, rename or read
through a file it did not create, a TempDir nobody else can change, the mode of a new file,
no reading of anything but regular files, copies beside targets that never hit a listed name,
and a run that ends cleanly however odd the machine."""

import os
import pathlib
import re
import resource
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import zlib

import pytest

from conftest import BINARY
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (BANNER, LIST_NAME, MESSAGE_8, MTIME, STAMP, Dir_Location,
                            Server_Location, crc32, files_in, transcript, update, write_list)

NOBODY = 65534
IS_ROOT = os.geteuid() == 0
PART_SUFFIX = ".norvane-part"


def shown(path):
    """A directory as the program prints it: with its trailing backslash."""
    return str(path) + "\\"


def umasked(mode):
    mask = os.umask(0)
    os.umask(mask)
    return mode & ~mask


def as_nobody(limits=()):
    """A preexec function that drops to the user nobody (when root), then sets `limits`."""
    def start():
        if IS_ROOT:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
        for which, value in limits:
            resource.setrlimit(which, (value, value))
    return start


@pytest.fixture
def shared_dir():
    """A directory that the user nobody may use too."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="norvane-shared-"))
    os.chmod(path, 0o755)
    if IS_ROOT:
        os.chown(path, NOBODY, NOBODY)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def run_as(cwd, args, preexec, timeout=60):
    """Runs a copy of the binary from `cwd`, which nobody can reach even when the build tree
    lies below a directory that only root may enter."""
    copy = pathlib.Path(cwd) / "bin" / BINARY.name
    copy.parent.mkdir(exist_ok=True)
    shutil.copy2(BINARY, copy)
    os.chmod(copy.parent, 0o755)
    env = {"TZ": "UTC", "PATH": "/usr/bin:/bin", "NORVANE_TIMEOUT": "5"}
    return subprocess.run([str(copy), *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, preexec_fn=preexec)


# -- 1. TempDir and the files in it ------------------------------------------------------------

def test_links_planted_in_temp_dir_are_replaced_never_written_through(norvane, tmp_path,
                                                                      install):
    location = Dir_Location(tmp_path / "location")
    write_list(location.root, {"a.txt": b"alpha", "b.txt": b"bravo"}, mtime=MTIME)
    victims = tmp_path / "victims"
    victims.mkdir()
    for name in ("list", "a", "b"):
        (victims / name).write_bytes(b"someone else's " + name.encode())
        os.utime(victims / name, (1000, 1000))
    install.temp.mkdir(mode=0o700)
    (install.temp / LIST_NAME).symlink_to(victims / "list")
    (install.temp / "a.txt").symlink_to(victims / "a")
    (install.base / "b.txt").symlink_to(victims / "b")

    r = update(norvane, install, location, "-sl")

    assert r.code == 0, r.stdout
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK",
                                  "Download new file a.txt . OK", "Download new file b.txt . OK")
    for name in ("list", "a", "b"):
        assert (victims / name).read_bytes() == b"someone else's " + name.encode()
        assert os.stat(victims / name).st_mtime == 1000
    for name in ("a.txt", "b.txt", LIST_NAME):
        assert not (install.base / name).is_symlink()
        assert os.stat(install.base / name).st_mtime == MTIME
    assert install.base_files() == {"a.txt": b"alpha", "b.txt": b"bravo",
                                    LIST_NAME: (location.root / LIST_NAME).read_bytes()}


def temp_dir_of(tmp_path, kind):
    """A TempDir of the given kind, and the reason for which a run refuses it (or None)."""
    temp = tmp_path / "temp"
    if kind == "missing":
        return temp, None
    if kind in ("open to all", "sticky"):
        temp.mkdir()
        os.chmod(temp, 0o1777 if kind == "sticky" else 0o777)
        return temp, None if kind == "sticky" else "writable by others"
    if kind == "another user's":
        temp.mkdir()
        os.chown(temp, NOBODY, NOBODY)
        return temp, "owned by another user"
    # Kavrel32.tmp -> /etc, planted by another user in a shared working directory.
    target = tmp_path / "etc"
    target.mkdir()
    temp.symlink_to(target)
    os.lchown(temp, NOBODY, NOBODY)
    return temp, "a link owned by another user"


@pytest.mark.parametrize("kind", [
    "missing", "sticky", "open to all",
    pytest.param("another user's", marks=pytest.mark.skipif(not IS_ROOT, reason="needs root")),
    pytest.param("planted link", marks=pytest.mark.skipif(not IS_ROOT, reason="needs root")),
])
def test_temp_dir_that_others_may_change_is_refused_before_anything_is_fetched(
        norvane, tmp_path, make_http_server, kind):
    location = Server_Location(make_http_server())
    write_list(location.root, {"a.txt": b"alpha"})
    base = tmp_path / "base"
    base.mkdir()
    temp, reason = temp_dir_of(tmp_path, kind)

    r = norvane("-si", "-url", location.url, "-app", str(base), "-tmp", str(temp))

    if reason is None:
        assert r.code == 0, r.stdout
        assert files_in(base) == {"a.txt": b"alpha"}
        if kind == "missing":
            assert not temp.exists()
        return
    assert r.code == 3
    assert r.stdout == BANNER + "Error: cannot use temporary directory %s: %s\n" % (
        shown(temp), reason)
    assert location.requests() == []
    assert files_in(base) == {}
    assert not any(temp.iterdir())


def test_missing_temp_dir_is_made_for_the_user_alone(norvane, tmp_path, make_http_server):
    location = Server_Location(make_http_server())
    write_list(location.root, {"a.txt": b"alpha"})
    # Stopped by a missing file, the run keeps its TempDir with the list in it.
    (location.root / "a.txt").unlink()
    temp = tmp_path / "temp"
    r = norvane("-si", "-url", location.url, "-app", str(tmp_path / "base"), "-tmp", str(temp))
    assert r.code == 1
    assert stat.S_IMODE(os.stat(temp).st_mode) == 0o700


# -- 2. The mode of an installed file ----------------------------------------------------------

def test_installed_file_keeps_only_the_permission_bits_of_a_regular_file(norvane, tmp_path,
                                                                        install):
    location = Dir_Location(tmp_path / "location")
    write_list(location.root, {"linked.txt": b"new linked", "plain.txt": b"new plain",
                               "fresh.txt": b"new fresh"})
    program = tmp_path / "setuid-program"
    program.write_bytes(b"a setuid program")
    os.chmod(program, 0o4755)
    (install.base / "linked.txt").symlink_to(program)
    (install.base / "plain.txt").write_bytes(b"old plain")
    os.chmod(install.base / "plain.txt", 0o6750)

    r = update(norvane, install, location)

    assert r.code == 0, r.stdout
    modes = {name: os.lstat(install.base / name).st_mode
             for name in ("linked.txt", "plain.txt", "fresh.txt")}
    assert all(stat.S_ISREG(mode) for mode in modes.values())
    assert {name: stat.S_IMODE(mode) for name, mode in modes.items()} == {
        "linked.txt": umasked(0o666), "plain.txt": 0o750, "fresh.txt": umasked(0o666)}
    assert program.read_bytes() == b"a setuid program"
    assert stat.S_IMODE(os.stat(program).st_mode) == 0o4755


# -- 3 and 4. Links and odd files at a directory location and in BaseDir -------------------------

def test_directory_location_serves_only_regular_files_inside_it(norvane, tmp_path, install):
    secret = tmp_path / "secret"
    secret.write_bytes(b"root only")
    os.chmod(secret, 0o600)
    real = tmp_path / "real-location"
    write_list(real, {"in.txt": b"inside", "sub.txt": b"below"},
               crcs={}, extra_lines=["+out.txt,%08x" % crc32(b"root only"),
                                     "+fifo.txt,1", "+zero.txt,1", "+linked.txt,%08x"
                                     % crc32(b"inside")])
    (real / "sub.txt").rename(real / "in2.txt")
    (real / "sub.txt").symlink_to("in2.txt")
    (real / "out.txt").symlink_to(secret)
    (real / "linked.txt").symlink_to(real / "in.txt")
    os.mkfifo(real / "fifo.txt")
    (real / "zero.txt").symlink_to("/dev/zero")
    # The location itself is reached through a link.
    location = Dir_Location(tmp_path / "via")
    location.root.rmdir()
    location.root.symlink_to(real)

    r = update(norvane, install, location, "-sn")

    assert r.code == 0, r.stdout
    assert r.stdout == transcript(
        location, "Download file kavrel32.lst . OK", "Download new file in.txt . OK",
        "Download new file sub.txt . OK", "Download new file out.txt dosn't exists",
        "Download new file fifo.txt dosn't exists", "Download new file zero.txt dosn't exists",
        "Download new file linked.txt . OK")
    assert install.base_files() == {"in.txt": b"inside", "sub.txt": b"below",
                                    "linked.txt": b"inside"}

    r = update(norvane, install, location)
    assert r.code == 1
    assert r.stdout.endswith("Download new file out.txt " + MESSAGE_8 + "\n")


def test_fifo_or_device_in_base_dir_counts_as_an_unreadable_copy(norvane, tmp_path, install):
    location = Dir_Location(tmp_path / "location")
    write_list(location.root, {"fifo.txt": b"was a fifo", "zero.txt": b"was a device"})
    os.mkfifo(install.base / "fifo.txt")
    (install.base / "zero.txt").symlink_to("/dev/zero")

    r = update(norvane, install, location)

    assert r.code == 0, r.stdout
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK",
                                  "Download new file fifo.txt . OK",
                                  "Download new file zero.txt . OK")
    assert install.base_files() == {"fifo.txt": b"was a fifo", "zero.txt": b"was a device"}


# -- 5. The copy beside a target ---------------------------------------------------------------

@pytest.fixture
def other_fs_temp(tmp_path):
    shm = pathlib.Path("/dev/shm")
    if not shm.is_dir() or os.stat(shm).st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no /dev/shm on another file system")
    path = pathlib.Path(tempfile.mkdtemp(prefix="norvane-part-", dir=shm))
    yield path / "temp"
    shutil.rmtree(path, ignore_errors=True)


def tagged_part_name(name):
    """The part name of a target too long for NAME.norvane-part, as docs/guarantees.md gives it."""
    tag = "~%08x" % zlib.crc32(name.encode())
    return name[:255 - len(tag) - len(PART_SUFFIX)] + tag + PART_SUFFIX


def test_copies_beside_targets_never_hit_a_listed_name_and_fit_any_valid_name(
        norvane, tmp_path, other_fs_temp):
    long_name = "l" * 246 + ".txt"
    served = {"a.txt.norvane-part": b"shipped as it is", "a.txt": b"alpha", long_name: b"long"}
    location = Dir_Location(tmp_path / "location")
    write_list(location.root, served)
    base = tmp_path / "base"
    base.mkdir()
    # Left by an earlier run killed while copying, and files that merely look alike.
    (base / tagged_part_name(long_name)).write_bytes(b"half of long")
    (base / ("mine~00000000" + PART_SUFFIX)).write_bytes(b"the user's own")
    args = ["-si", "-uo", "-do", "-url", location.url, "-app", str(base), "-tmp",
            str(other_fs_temp)]

    r = norvane(*args)

    assert r.code == 0, r.stdout
    assert files_in(base) == dict(served, **{"mine~00000000" + PART_SUFFIX: b"the user's own"})


# -- 11. Overlapping runs ----------------------------------------------------------------------

class Slow_Run:
    """A run that fetches b.txt slowly from `location`, started in the background; `wait_busy`
    returns once it holds its directories and is fetching."""

    def __init__(self, location, base, temp, cwd, *extra):
        self.location = location
        self.proc = subprocess.Popen(
            [str(BINARY), "-si", "-url", location.url, "-app", str(base), "-tmp", str(temp),
             *extra], cwd=cwd, env={"TZ": "UTC", "PATH": "/usr/bin:/bin",
                                    "NORVANE_TIMEOUT": "20"},
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def wait_busy(self):
        deadline = time.monotonic() + 20
        while not any(q.get("path") == "/b.txt" for q in self.location.requests()):
            assert self.proc.poll() is None, self.proc.stdout.read()
            assert time.monotonic() < deadline
            time.sleep(0.02)

    def finish(self):
        out, _ = self.proc.communicate(timeout=60)
        return self.proc.returncode, out.decode("latin-1")

    def kill(self):
        self.proc.kill()
        self.proc.communicate(timeout=60)


@pytest.fixture
def slow_location(make_http_server):
    location = Server_Location(make_http_server())
    write_list(location.root, {"a.txt": b"alpha", "b.txt": bytes(4000)})
    location.control({"/b.txt": {"stall_after": 100, "stall": 3}})
    return location


@pytest.mark.parametrize("shared", ["BaseDir", "TempDir"])
def test_a_second_run_on_a_busy_directory_ends_with_15(norvane, tmp_path, slow_location, shared):
    first_base, first_temp = tmp_path / "base1", tmp_path / "temp1"
    second_base = first_base if shared == "BaseDir" else tmp_path / "base2"
    second_temp = first_temp if shared == "TempDir" else tmp_path / "temp2"
    first = Slow_Run(slow_location, first_base, first_temp, tmp_path)
    first.wait_busy()
    asked = len(slow_location.requests())

    r = norvane("-si", "-url", slow_location.url, "-app", str(second_base),
                "-tmp", str(second_temp))

    assert r.code == 15
    busy = first_base if shared == "BaseDir" else first_temp
    assert r.stdout == BANNER + "Error: another run holds %s\n" % shown(busy)
    assert len(slow_location.requests()) == asked
    code, out = first.finish()
    assert code == 0, out
    assert files_in(first_base) == {"a.txt": b"alpha", "b.txt": bytes(4000)}
    if shared == "TempDir":
        assert not second_base.exists()


def test_wait_for_the_lock_then_run(norvane, tmp_path, slow_location):
    base = tmp_path / "base"
    first = Slow_Run(slow_location, base, tmp_path / "temp1", tmp_path)
    first.wait_busy()

    r = norvane("-si", "-url", slow_location.url, "-app", str(base), "-tmp",
                str(tmp_path / "temp2"), "-wl", "60")

    assert first.finish()[0] == 0
    assert r.code == 0, r.stdout
    # The first run installed everything; the second found nothing left to do.
    assert r.stdout == transcript(slow_location, "Download file kavrel32.lst . OK")


def test_a_killed_run_leaves_no_lock_behind(norvane, tmp_path, slow_location):
    base, temp = tmp_path / "base", tmp_path / "temp"
    first = Slow_Run(slow_location, base, temp, tmp_path)
    first.wait_busy()
    first.kill()
    slow_location.control({})

    r = norvane("-si", "-url", slow_location.url, "-app", str(base), "-tmp", str(temp))

    assert r.code == 0, r.stdout
    assert files_in(base) == {"a.txt": b"alpha", "b.txt": bytes(4000)}


def test_a_directory_locked_by_the_administrator_is_left_alone(norvane, tmp_path, install):
    location = Dir_Location(tmp_path / "location")
    write_list(location.root, {"a.txt": b"alpha"})
    holder = subprocess.Popen(["flock", str(install.base), "sleep", "30"],
                              stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while subprocess.run(["flock", "-n", str(install.base), "true"]).returncode == 0:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        r = update(norvane, install, location)
    finally:
        holder.kill()
        holder.wait()
    assert r.code == 15
    assert r.stdout == BANNER + "Error: another run holds %s\n" % shown(install.base)
    assert install.base_files() == {}


@pytest.mark.parametrize("words", [["-wl"], ["-wl", "soon"], ["-wl", "-1"],
                                   ["-wl", "99999999999"]])
def test_lock_wait_without_a_number_ends_with_9(norvane, words):
    r = norvane("-si", *words)
    assert r.code == 9
    assert r.stdout == BANNER + "Error: can't read lock wait time\n"


def test_failed_run_leaves_no_base_dir_made_for_its_lock(norvane, tmp_path):
    location = Dir_Location(tmp_path / "location")
    base = tmp_path / "new" / "product"
    r = norvane("-si", "-url", location.url, "-app", str(base), "-tmp", str(tmp_path / "t"))
    assert r.code == 11
    assert not (tmp_path / "new").exists()


# -- 12. Few threads to be had -----------------------------------------------------------------

def test_a_low_process_limit_never_aborts_the_run(shared_dir):
    location = Dir_Location(shared_dir / "location")
    big = bytes(range(256)) * (17 * 4096)  # above the size read in two halves
    files = {"a.vdb": b"alpha", "b.vdb": b"bravo", "c.vdb": b"charlie", "big.vdb": big}
    write_list(location.root, files)
    base = shared_dir / "base"
    base.mkdir()
    for name, data in files.items():
        (base / name).write_bytes(data)
    for path in [shared_dir, *shared_dir.rglob("*")]:
        if IS_ROOT:
            os.chown(path, NOBODY, NOBODY)

    # Only the process itself: no thread can be started.
    r = run_as(shared_dir, ["-si", "-url", str(location.root), "-app", str(base),
                            "-tmp", str(shared_dir / "t")],
               as_nobody([(resource.RLIMIT_NPROC, 1)]))

    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.decode() == transcript(location, "Download file kavrel32.lst . OK")


# -- 14. Standard output closed ----------------------------------------------------------------

def test_with_standard_output_closed_the_log_gets_each_line_once(tmp_path, install):
    location = Dir_Location(tmp_path / "location")
    write_list(location.root, {"a.txt": b"alpha"})
    r = subprocess.run(["/bin/sh", "-c", 'exec "$0" "$@" >&-', str(BINARY), "-si", "-url",
                        location.url, *install.args()], cwd=tmp_path,
                       env={"TZ": "UTC", "PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 0, r.stderr
    log = (tmp_path / "Norvane.log").read_text(encoding="latin-1")
    assert STAMP.match(log), log
    assert log[STAMP.match(log).end():] == transcript(
        location, "Download file kavrel32.lst . OK", "Download new file a.txt . OK")
    assert install.base_files() == {"a.txt": b"alpha"}


# -- 15. A copy that vanished, a BaseDir that keeps no modes, a list line without end -----------

def test_a_copy_that_vanished_before_its_installation_is_a_local_failure(norvane, install,
                                                                        slow_location):
    slow_location.control({"/b.txt": {"stall_after": 100, "stall": 1}})
    cleaner_done = threading.Event()

    def cleaner():
        # A cleaner of temporary files strikes while b.txt is still arriving.
        deadline = time.monotonic() + 20
        while not any(q.get("path") == "/b.txt" for q in slow_location.requests()):
            if time.monotonic() > deadline:
                return
            time.sleep(0.01)
        (install.temp / "a.txt").unlink()
        cleaner_done.set()

    thread = threading.Thread(target=cleaner)
    thread.start()
    r = update(norvane, install, slow_location, "-sl")
    thread.join()

    assert cleaner_done.is_set()
    assert r.code == 3
    assert re.search(r"\nDownload new file b\.txt \.+ OK\n%s\Z" % re.escape(
        "Error: cannot install %sa.txt: No such file or directory\n" % shown(install.temp)),
        r.stdout), r.stdout
    # b.txt is installed; the list is not kept, so that the next quick update repairs.
    assert install.base_files() == {"b.txt": bytes(4000)}


@pytest.fixture
def fat_base(tmp_path):
    """BaseDir on a FAT file system in an image the test makes: mounted by the kernel where it
    can, else through FUSE."""
    if not IS_ROOT or shutil.which("mkfs.vfat") is None:
        pytest.skip("needs root and mkfs.vfat")
    image = tmp_path / "fat.img"
    with open(image, "wb") as f:
        f.truncate(16 * 1024 * 1024)
    subprocess.run(["mkfs.vfat", str(image)], check=True, capture_output=True)
    mount = tmp_path / "fat"
    mount.mkdir()
    helper = None
    if subprocess.run(["mount", "-o", "loop", str(image), str(mount)],
                      capture_output=True).returncode == 0:
        unmount = ["umount", str(mount)]
    elif shutil.which("fusefat") is not None:
        # In the foreground, and for a bounded time, so that it never outlives the test.
        helper = subprocess.Popen(["timeout", "120", "fusefat", "-f", "-o", "rw+", str(image),
                                   str(mount)], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.ismount(mount):
            if helper.poll() is not None or time.monotonic() > deadline:
                helper.kill()
                pytest.skip("a FAT image cannot be mounted here")
            time.sleep(0.05)
        unmount = ["fusermount", "-u", str(mount)]
    else:
        pytest.skip("a FAT image cannot be mounted here")
    yield mount / "base"
    subprocess.run(unmount, capture_output=True)
    if helper is not None:
        helper.wait(timeout=30)


def test_a_base_dir_that_keeps_no_modes_still_installs(norvane, tmp_path, fat_base):
    # The copy is written beside each target and renamed: FAT refuses its mode (EPERM, or
    # ENOSYS through FUSE), which must not fail the installation.
    location = Dir_Location(tmp_path / "location")
    served = {"a.txt": b"alpha", "b.vdb": b"bravo" * 1000}
    write_list(location.root, served, mtime=MTIME)
    fat_base.mkdir()
    (fat_base / "b.vdb").write_bytes(b"old")
    r = norvane("-si", "-sl", "-url", location.url, "-app", str(fat_base), "-tmp",
                str(tmp_path / "temp"))
    assert r.code == 0, r.stdout
    assert files_in(fat_base) == dict(served, **{LIST_NAME: (location.root / LIST_NAME)
                                                 .read_bytes()})


def test_a_list_line_of_hundreds_of_megabytes_is_never_held_whole(tmp_path, install):
    location = Dir_Location(tmp_path / "location")
    with open(location.root / LIST_NAME, "wb") as f:
        f.write(b"+")
        f.truncate(200 * 1024 * 1024)  # one line, no line end
    # Far less memory than the line: a reader that kept it whole could not go on.
    limit = (resource.RLIMIT_AS, 128 * 1024 * 1024)
    r = subprocess.run([str(BINARY), "-si", "-url", location.url, *install.args()],
                       cwd=tmp_path, env={"TZ": "UTC", "PATH": "/usr/bin:/bin"},
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                       preexec_fn=lambda: resource.setrlimit(limit[0], (limit[1], limit[1])))
    assert r.returncode == 0, r.stderr[-500:]
    out = r.stdout.decode("latin-1")
    assert out == transcript(location, "Download file kavrel32.lst " + "." * 204800 + " OK")
    assert install.base_files() == {}
