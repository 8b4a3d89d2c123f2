"""Whole-run benchmarks of build/norvane, each measured side by side with a reference in the
same run, in alternating rounds (medians):

1. no-change run: 20,000 installed files of 4 to 64 KiB, all equal, from a directory location
   and from loopback HTTP, against a one-thread read-and-CRC reference and a bare read;
2. full update: 200 changed files of 5 MB over loopback HTTP, against one curl process, and the
   same update from the location signed with norvane-publish, against the unsigned one;
3. a list file of one million lines that the rules pass over: wall time and peak memory;
4. start-up: `norvane -conf` against a bare process start.
"""

import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from nginx_server import Nginx  # noqa: E402

ROUNDS = 5
ENV = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}


def run_timed(cmd, cwd=None, env=None, stdin=None, expect=0):
    """Runs `cmd`; returns (seconds, peak RSS of the child in KiB, its output)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as given:
        if stdin:
            given.write(stdin)
            given.seek(0)
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, cwd=cwd, env=env or ENV, stdin=given,
                                stdout=out, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read()
    if proc.returncode != expect:
        raise SystemExit("failed (%s): %s\n%s" % (proc.returncode, " ".join(map(str, cmd)),
                                                 text.decode("latin-1")[-2000:]))
    return seconds, usage.ru_maxrss, text


def write_files(directory, sizes, rng):
    crcs = {}
    blob = rng.randbytes(max(sizes) + (1 << 20))
    for i, size in enumerate(sizes):
        name = "f%05d.vdb" % i
        start = rng.randrange(0, len(blob) - size)
        data = blob[start:start + size]
        (directory / name).write_bytes(data)
        crcs[name] = zlib.crc32(data)
    return crcs


def write_list(path, crcs):
    path.write_text("".join("+%s,%08x\n" % (n, c) for n, c in crcs.items()))


def norvane_cmd(build, url, install, temp, settings=False):
    """The command line of a run; with `settings` it reads Norvane.ini of its directory."""
    words = [] if settings else ["-si"]
    return [str(build / "norvane"), *words, "-url", url, "-app", str(install), "-tmp", str(temp)]


def sign_location(build, location, work):
    """Publishes `location` as a signed set with a new key; gives a directory whose Norvane.ini
    names the key."""
    publish = str(build / "norvane-publish")
    secret, public = work / "bench.key", work / "bench.pub"
    run_timed([publish, "keygen", "--key", str(secret), "--pub", str(public), "--no-passphrase"])
    run_timed([publish, "build", str(location), "--key", str(secret)])
    client = work / "run-signed"
    client.mkdir()
    (client / "Norvane.ini").write_text("[General]\nConnectionType=1\n[Trust]\nKey1=%s\n"
                                        % public.read_text().splitlines()[1])
    return client


def median_rounds(named_cmds, rounds=ROUNDS, **kw):
    times = {name: [] for name, _ in named_cmds}
    for _ in range(rounds):
        for name, (cmd, opts) in named_cmds:
            times[name].append(run_timed(cmd, **{**kw, **opts})[0])
    return {name: statistics.median(t) for name, t in times.items()}


def no_change(build, work, nginx):
    rng = random.Random(7)
    install = work / "install"
    location = nginx.root / "nochange"
    install.mkdir()
    location.mkdir()
    crcs = write_files(install, [rng.randrange(4096, 65537) for _ in range(20000)], rng)
    write_list(location / "kavrel32.lst", crcs)
    paths = "".join(str(install / n) + "\n" for n in crcs).encode()
    total = sum((install / n).stat().st_size for n in crcs)
    ref = build / "bench" / "tool_crc_files"
    cwd = work / "run"
    run_timed([str(ref)], stdin=paths)  # into the page cache
    one = dict(ENV, NORVANE_CRC_THREADS="1")
    cmds = [
        ("bare read", ([str(ref), "--read-only"], {"stdin": paths})),
        ("reference", ([str(ref)], {"stdin": paths})),
        ("dir, 1 thread", (norvane_cmd(build, str(location), install, work / "t"),
                           {"cwd": cwd, "env": one})),
        ("dir", (norvane_cmd(build, str(location), install, work / "t"), {"cwd": cwd})),
        ("http, 1 thread", (norvane_cmd(build, nginx.url + "nochange/", install, work / "t"),
                            {"cwd": cwd, "env": one})),
        ("http", (norvane_cmd(build, nginx.url + "nochange/", install, work / "t"), {"cwd": cwd})),
    ]
    t = median_rounds(cmds)
    print("1. no-change run: %d files, %.0f MB, all equal; medians of %d rounds"
          % (len(crcs), total / 1e6, ROUNDS))
    for name in t:
        print("   %-16s %6.3f s" % (name, t[name]))
    for name in ("dir, 1 thread", "http, 1 thread"):
        print("   %-16s / reference %.2f (goal <= 1.25), / bare read %.2f"
              % (name, t[name] / t["reference"], t[name] / t["bare read"]))
    cores = os.cpu_count() or 1
    for name in ("dir", "http"):
        print("   %-16s / reference %.2f (goal <= 0.5 with 4 or more cores; %d here)"
              % (name + ", threads", t[name] / t["reference"], cores))
    shutil.rmtree(install)


def full_update(build, work, nginx):
    rng = random.Random(11)
    location = nginx.root / "full"
    location.mkdir()
    crcs = write_files(location, [5_000_000] * 200, rng)
    write_list(location / "kavrel32.lst", crcs)
    signed_client = sign_location(build, location, work)
    install = work / "full-install"
    curl_dir = work / "curl"
    urls = [nginx.url + "full/" + n for n in crcs]
    curl = shutil.which("curl")
    ours, signed, theirs = [], [], []

    def fresh_install():
        shutil.rmtree(install, ignore_errors=True)
        install.mkdir()
        for name in crcs:
            (install / name).write_bytes(b"old")

    for _ in range(ROUNDS):
        fresh_install()
        ours.append(run_timed(norvane_cmd(build, nginx.url + "full/", install, work / "ft"),
                              cwd=work / "run")[0])
        fresh_install()
        # The same files and list, and the manifest checked: SHA-256 of every byte on the way.
        signed.append(run_timed(norvane_cmd(build, nginx.url + "full/", install, work / "ft",
                                            settings=True), cwd=signed_client)[0])
        shutil.rmtree(curl_dir, ignore_errors=True)
        curl_dir.mkdir()
        cmd = [curl, "--http1.0", "-s"] + [a for u in urls for a in ("-O", u)]
        theirs.append(run_timed(cmd, cwd=curl_dir)[0])
    for name in crcs:
        if zlib.crc32((install / name).read_bytes()) != crcs[name]:
            raise SystemExit("full update installed a wrong %s" % name)
    mb = 200 * 5
    o, s, c = statistics.median(ours), statistics.median(signed), statistics.median(theirs)
    print("2. full update: 200 files of 5 MB over loopback HTTP; medians of %d rounds" % ROUNDS)
    print("   norvane %6.3f s (%4.0f MB/s), curl %6.3f s (%4.0f MB/s)" % (o, mb / o, c, mb / c))
    print("   throughput ratio norvane / curl %.2f (goal >= 0.9)" % (c / o))
    print("   with a manifest %6.3f s (%4.0f MB/s): throughput ratio with / without %.3f "
          "(goal >= 0.95)" % (s, mb / s, o / s))
    shutil.rmtree(install)
    shutil.rmtree(curl_dir)
    shutil.rmtree(location)


def million_lines(build, work):
    location = work / "million"
    location.mkdir()
    with open(location / "kavrel32.lst", "w") as f:
        for i in range(1_000_000):
            f.write("+program%07d.exe,%08x\n" % (i, i * 2654435761 & 0xFFFFFFFF))
    install = work / "million-install"
    install.mkdir()
    times, peaks = [], []
    for _ in range(ROUNDS):
        s, peak, _ = run_timed(norvane_cmd(build, str(location), install, work / "mt"),
                               cwd=work / "run")
        times.append(s)
        peaks.append(peak)
    print("3. list of 1,000,000 lines the rules pass over, from a directory; %d rounds" % ROUNDS)
    print("   wall median %.3f s (goal < 2 s), peak memory %.1f MB (goal < 200 MB)"
          % (statistics.median(times), max(peaks) / 1024))


def start_up(build, work):
    rounds = 50
    ours, bare = [], []
    for _ in range(rounds):
        ours.append(run_timed([str(build / "norvane"), "-conf"], cwd=work / "run")[0])
        bare.append(run_timed(["/bin/true"], cwd=work / "run")[0])
    o, b = statistics.median(ours), statistics.median(bare)
    print("4. start-up: norvane -conf %.1f ms, bare process %.1f ms, difference %.1f ms "
          "(goal <= 20 ms); medians of %d" % (o * 1e3, b * 1e3, (o - b) * 1e3, rounds))


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    with tempfile.TemporaryDirectory(prefix="norvane-bench-") as tmp:
        work = pathlib.Path(tmp)
        (work / "run").mkdir()
        with Nginx(work / "nginx") as nginx:
            no_change(build, work, nginx)
            full_update(build, work, nginx)
        million_lines(build, work)
        start_up(build, work)


if __name__ == "__main__":
    main()
