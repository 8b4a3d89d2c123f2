"""Runs the real binary in a fresh directory with a clean environment."""

import os
import pathlib
import resource
import subprocess

import pytest

pytest_plugins = ["server_fixtures"]

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("NORVANE_BIN", ROOT / "build" / "norvane")).resolve()


class Result:
    def __init__(self, proc, cwd):
        self.code = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.cwd = cwd

    @property
    def log(self):
        path = self.cwd / "Norvane.log"
        return path.read_bytes().decode("latin-1") if path.is_file() else ""


class Runner:
    """Runs norvane in `cwd` with only the variables a test gives."""

    def __init__(self, cwd):
        self.cwd = cwd
        self.env = {"TZ": "UTC", "PATH": "/usr/bin:/bin", "NORVANE_TIMEOUT": "5"}

    def __call__(self, *args, cwd=None, env=None, timeout=120, open_files=None):
        """With `open_files`, the run may have no more descriptors open than that."""
        run_env = dict(self.env)
        run_env.update(env or {})
        run_env = {k: v for k, v in run_env.items() if v is not None}
        where = pathlib.Path(cwd or self.cwd)
        limit = None
        if open_files is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        proc = subprocess.run([str(BINARY), *args], cwd=where, env=run_env,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, preexec_fn=limit)
        out = Result(proc, where)
        out.stdout = proc.stdout.decode("latin-1")
        out.stderr = proc.stderr.decode("latin-1")
        return out


@pytest.fixture
def norvane(tmp_path):
    return Runner(tmp_path)
