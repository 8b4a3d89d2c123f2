"""The demo: its committed list file matches its files, and `make demo` passes."""

import subprocess
import sys

from conftest import BINARY, ROOT

sys.path.insert(0, str(ROOT / "demo"))
import make_list  # noqa: E402


def test_committed_list_matches_the_demo_files():
    location = ROOT / "demo" / "location"
    assert (location / "kavrel32.lst").read_text() == "".join(make_list.list_lines(location))


def test_demo_runs_both_updates():
    proc = subprocess.run(["/usr/bin/python3", str(ROOT / "demo" / "run_demo.py"), str(BINARY)],
                          cwd=ROOT, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Download new file main.vdb [4 kb] .... OK\n" in proc.stdout
    assert "Download file kavrel32.lst completed. Quick check done!\n" in proc.stdout
