"""The client as main had it before chunked sets, built from its commit, for the tests that show
a set published with new features stays installable by the clients already out there.

Built once per build directory from the repository's own history (git archive), so that a
clean clone reproduces it; NORVANE_OLD_BIN names a ready binary instead. Without that commit in
the history (a shallow clone, an exported tree) the tests that need it are skipped."""

import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import BINARY, ROOT

# The main this branch started from: the last client without chunked sets.
OLD_MAIN = "3e9a49e80530e7b864bfdb3e65eb8c8c84f1da59"


def _git(*args, **options):
    return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, **options)


def old_client():
    """The path of the old client's binary, built when needed; skips the test without it."""
    given = os.environ.get("NORVANE_OLD_BIN")
    if given:
        return pathlib.Path(given)
    home = BINARY.parent / "old-client" / OLD_MAIN
    binary = home / "build" / "norvane"
    if binary.is_file():
        return binary
    if shutil.which("git") is None or _git("cat-file", "-e", OLD_MAIN + "^{commit}").returncode:
        pytest.skip("the repository's history lacks %s, the client to build" % OLD_MAIN)
    source = home / "source"
    shutil.rmtree(home, ignore_errors=True)
    source.mkdir(parents=True)
    archive = _git("archive", "--format=tar", OLD_MAIN)
    assert archive.returncode == 0, archive.stderr.decode()
    subprocess.run(["tar", "-x", "-C", str(source)], input=archive.stdout, check=True)
    jobs = os.environ.get("JOBS", "4")
    for command in (["cmake", "-S", str(source), "-B", str(home / "build"), "-G", "Ninja",
                     "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DNORVANE_TESTS=OFF"],
                    ["cmake", "--build", str(home / "build"), "--target", "norvane", "-j", jobs]):
        done = subprocess.run(command, capture_output=True, timeout=1200)
        assert done.returncode == 0, done.stdout.decode()[-3000:] + done.stderr.decode()[-3000:]
    return binary


def run_old(binary, cwd, *args, timeout=120):
    """One run of the old client in `cwd`, with the environment the other tests give theirs."""
    env = {"TZ": "UTC", "PATH": "/usr/bin:/bin", "NORVANE_TIMEOUT": "5"}
    proc = subprocess.run([str(binary), *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    proc.out = proc.stdout.decode("latin-1")
    return proc
