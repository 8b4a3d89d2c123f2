"""Runs two real updates from the demo location, served over loopback HTTP.

Usage: /usr/bin/python3 demo/run_demo.py build/norvane

The first run fetches what the demo installation lacks and keeps the list file; the second,
with "-qu", finds the list file unchanged and ends with the quick check. Exits 0 when both runs
behaved so, 1 otherwise. The server and the temporary installation are gone afterwards.
"""

import functools
import http.server
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading

LOCATION = pathlib.Path(__file__).resolve().parent / "location"
FETCHED = ["extra.vdb", "main.vdb", "readme.txt", "whatsnew.txt"]
QUICK_DONE = "Download file kavrel32.lst completed. Quick check done!"


class Quiet_Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass


class Demo_Server:
    """Serves LOCATION on 127.0.0.1 on a free port until the block ends."""

    def __enter__(self):
        handler = functools.partial(Quiet_Handler, directory=str(LOCATION))
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def make_installation(root):
    """An installation that is partly current: daily.vdb up to date, readme.txt outdated."""
    install = root / "install"
    install.mkdir()
    shutil.copy2(LOCATION / "daily.vdb", install / "daily.vdb")
    (install / "readme.txt").write_text("Norvane demo update set, an older edition.\n")
    print(f"Demo location {LOCATION}, served over loopback HTTP.")
    print(f"Demo installation {install}: daily.vdb current, readme.txt outdated, the other")
    print("files missing; engine.dll is one that the default rules never fetch.\n")
    return install


def run(binary, title, args, cwd):
    print(f"== {title}: norvane {' '.join(args)}")
    proc = subprocess.run([str(binary), *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, encoding="latin-1", timeout=120)
    sys.stdout.write(proc.stdout)
    sys.stdout.write(proc.stderr)
    print(f"== exit code {proc.returncode}\n")
    return proc


def first_run_ok(proc, install):
    if proc.returncode != 0:
        return False
    for name in FETCHED:
        if f"Download new file {name} " not in proc.stdout:
            return False
        if (install / name).read_bytes() != (LOCATION / name).read_bytes():
            return False
    return (install / "kavrel32.lst").is_file() and not (install / "engine.dll").exists()


def second_run_ok(proc):
    return proc.returncode == 0 and proc.stdout.splitlines()[-1:] == [QUICK_DONE]


def main(argv):
    if len(argv) != 2:
        print("usage: run_demo.py PATH_TO_NORVANE", file=sys.stderr)
        return 2
    binary = pathlib.Path(argv[1]).resolve()
    with tempfile.TemporaryDirectory(prefix="norvane-demo-") as work, Demo_Server() as server:
        root = pathlib.Path(work)
        install = make_installation(root)
        # -si: a stray Norvane.ini in the demo's directory must not steer it.
        common = ["-si", "-url", server.url, "-app", str(install),
                  "-tmp", str(root / "Kavrel32.tmp")]
        first = run(binary, "First run", ["-sl", "-ps", *common], root)
        second = run(binary, "Second run", ["-qu", *common], root)
        ok = [first_run_ok(first, install), second_run_ok(second)]
    for title, passed in zip(["first run fetched and installed the update",
                              "second run ended with the quick check"], ok):
        print(f"{'ok' if passed else 'FAILED'}: {title}")
    return 0 if all(ok) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
