"""The fleet benchmark (`make bench-fleet`): hundreds of norvane processes at once, each with its
own working directory, Norvane.ini and BaseDir, against Debian's nginx and squid on loopback,
started and stopped here.

1. proxy: the clients, started within one second, update through the site's squid (configured
   by docs/fleet-squid.conf) from one origin nginx; then the origin's set changes and they
   update again through the warm squid. Against the same clients fetching from the origin
   directly, just before.
2. mirror: a mirror host updates from the origin ROUNDS times, every INTERVAL seconds, the
   origin's set changing in between, while the clients update from the mirror's nginx in a
   loop: the mirror serving its BaseDir (kept with SaveList), and the mirror publishing
   snapshots with MirrorDir that the clients read with RestartOnChange=0 and with the settings
   docs/fleet.md gives the hosts (no [Transfer] keys).
3. overload: the origin admits RATE requests a second and answers the rest with 503 and
   "Retry-After: 5"; the clients update from it directly with [Transfer] Retries=RETRIES.

Variables: CLIENTS (200), SCENARIOS (proxy,mirror,overload or 1,2,3), ROUNDS (5), INTERVAL (2),
FILES (100), RATE (200), RETRIES (10), ORIGIN_CACHE (the Cache-Control of every file at the
origin, "no-cache" as docs/fleet.md recommends; "none" for none), PROXIES (the site proxies
the proxy scenario measures, comma-separated: squid configurations, or nginx ones that hold a
proxy_cache_path, such as those in bench/proxy_layouts/; docs/fleet-squid.conf), CACHE_WORKERS
(an nginx proxy's worker processes, 4), HOSTS (the hosts' [Transfer] keys in the proxy
scenario: "plain", none, or "recommended", those of debian/Norvane.ini). Figures are printed with
their goals; a missed goal is a figure, not a failure: the benchmark fails only when it could
not measure.
"""

import collections
import concurrent.futures
import multiprocessing
import os
import pathlib
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_update import write_files, write_list  # noqa: E402
from nginx_cache import Nginx_Cache, is_nginx_conf  # noqa: E402
from nginx_server import Nginx  # noqa: E402
from squid_server import Squid  # noqa: E402

SITE_SQUID_CONF = HERE.parent / "docs" / "fleet-squid.conf"
PACKAGED_INI = HERE.parent / "debian" / "Norvane.ini"
LIST_NAME = "kavrel32.lst"
ENV = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}
# Every server and every client ends by itself after this long, whatever becomes of this script.
LIFETIME = 3600
RUN_LIMIT = 300
# The clients of one worker process in the mirror scenario.
CLIENTS_PER_WORKER = 8
# Passes of the mirror scenario whose figures are pooled: the failure rate of one pass varies
# by half from one to the next.
MIRROR_REPEATS = 3
# Published ten days ago: caches would otherwise judge a file by its age alone.
PUBLISHED = time.time() - 10 * 86400
FILE_SIZES = (100_000, 400_000)
CHANGED_FRACTION = 0.2


def packaged_transfer():
    """The [Transfer] section of the packaged settings file, its comments left out."""
    section, lines = None, []
    for line in PACKAGED_INI.read_text().splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        if section == "[Transfer]" and line and not line.startswith(";"):
            lines.append(line)
    if len(lines) < 2:
        raise SystemExit("%s has no [Transfer] keys" % PACKAGED_INI)
    return "\n".join(lines)


class Settings:
    def __init__(self, env):
        self.clients = int(env.get("CLIENTS", 200))
        self.rounds = int(env.get("ROUNDS", 5))
        self.interval = float(env.get("INTERVAL", 2))
        self.files = int(env.get("FILES", 100))
        self.rate = int(env.get("RATE", 200))
        self.retries = int(env.get("RETRIES", 10))
        # The Cache-Control the origin sends for every file; "none" sends none.
        self.origin_cache = env.get("ORIGIN_CACHE", "no-cache")
        # The site proxies the proxy scenario measures: squid's or nginx's configuration files.
        self.proxies = [pathlib.Path(c).resolve() for c in
                        env.get("PROXIES", str(SITE_SQUID_CONF)).split(",") if c]
        # The worker processes of an nginx cache (a squid's are in its configuration).
        self.cache_workers = int(env.get("CACHE_WORKERS", 4))
        # The hosts' [Transfer] keys in the proxy scenario: none, or the packaged set's.
        self.hosts = env.get("HOSTS", "plain")
        if self.hosts not in ("plain", "recommended"):
            raise SystemExit("HOSTS: plain or recommended")
        self.host_sections = packaged_transfer() if self.hosts == "recommended" else ""
        names = {"1": "proxy", "2": "mirror", "3": "overload"}
        wanted = env.get("SCENARIOS", "proxy,mirror,overload").replace(" ", ",").split(",")
        self.scenarios = [names.get(w, w) for w in wanted if w]
        if self.clients < 1 or self.rounds < 1 or self.files < 1 or self.rate < 1:
            raise SystemExit("CLIENTS, ROUNDS, FILES and RATE must be 1 or more")
        unknown = set(self.scenarios) - set(names.values())
        if unknown:
            raise SystemExit("SCENARIOS: unknown %s (proxy, mirror, overload)" % ", ".join(unknown))

    def hosts_text(self):
        return " with the packaged [Transfer] set" if self.host_sections else ""

    def origin_headers(self):
        if self.origin_cache in ("", "none"):
            return ""
        return '    add_header Cache-Control "%s";' % self.origin_cache

    def origin_text(self):
        if self.origin_cache in ("", "none"):
            return "no Cache-Control"
        return '"Cache-Control: %s"' % self.origin_cache


# ---------------------------------------------------------------------------------------------
# Update sets


class Version:
    """One state of the origin's update set: a directory with the files and the list file."""

    def __init__(self, directory, crcs):
        self.directory = pathlib.Path(directory)
        self.crcs = dict(crcs)
        self.bytes = sum((self.directory / n).stat().st_size for n in self.crcs)


def first_version(directory, files, rng):
    directory.mkdir(parents=True)
    crcs = write_files(directory, [rng.randrange(*FILE_SIZES) for _ in range(files)], rng)
    write_list(directory / LIST_NAME, crcs)
    for name in list(crcs) + [LIST_NAME]:
        os.utime(directory / name, (PUBLISHED, PUBLISHED))
    return Version(directory, crcs)


def next_version(previous, directory, rng, published):
    """A copy of `previous` with a fraction of its files changed, dated `published`; the files
    that stay are hard links, as a publisher's unchanged files keep their inode and time."""
    directory.mkdir(parents=True)
    names = sorted(previous.crcs)
    changed = set(rng.sample(names, max(1, round(len(names) * CHANGED_FRACTION))))
    crcs = {}
    for name in names:
        if name in changed:
            data = rng.randbytes(rng.randrange(*FILE_SIZES))
            (directory / name).write_bytes(data)
            os.utime(directory / name, (published, published))
            crcs[name] = zlib.crc32(data)
        else:
            os.link(previous.directory / name, directory / name)
            crcs[name] = previous.crcs[name]
    write_list(directory / LIST_NAME, crcs)
    os.utime(directory / LIST_NAME, (published, published))
    version = Version(directory, crcs)
    version.changed = changed
    return version


def publish(version, live):
    """Points the origin's served directory `live` at `version` in one step."""
    link = live.with_name(live.name + ".new")
    os.symlink(version.directory, link)
    os.replace(link, live)


class Installed:
    """The files one client has installed, read through a cache of each file's identity so
    that checking after every run reads only what the run replaced."""

    def __init__(self, base):
        self.base = pathlib.Path(base)
        self.known = {}

    @staticmethod
    def key(st):
        return (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)

    def crcs(self, names):
        found = {}
        for name in names:
            path = self.base / name
            try:
                st = os.stat(path)
            except FileNotFoundError:
                continue
            key = self.key(st)
            if self.known.get(name, (None,))[0] != key:
                self.known[name] = (key, zlib.crc32(path.read_bytes()))
            found[name] = self.known[name][1]
        return found

    def problem(self, version):
        """"" when BaseDir holds exactly `version`'s files, else what is wrong."""
        crcs = self.crcs(version.crcs)
        wrong = sorted(n for n, c in version.crcs.items() if crcs.get(n) != c)
        extra = sorted(set(os.listdir(self.base)) - set(version.crcs))
        parts = []
        if wrong:
            parts.append("%d files missing or wrong (%s)" % (len(wrong), " ".join(wrong[:3])))
        if extra:
            parts.append("%d others (%s)" % (len(extra), " ".join(extra[:3])))
        return ", ".join(parts)

    def which(self, versions):
        """The index of the version whose files BaseDir holds, or None for a mixed set."""
        names = set().union(*(v.crcs for v in versions))
        crcs = self.crcs(names)
        for index, version in enumerate(versions):
            if all(crcs.get(n) == c for n, c in version.crcs.items()):
                return index
        return None


# ---------------------------------------------------------------------------------------------
# Clients


class Client:
    """One host: a working directory with its Norvane.ini and log, and its BaseDir."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.base = self.directory / "base"
        self.installed = Installed(self.base)

    @classmethod
    def make(cls, directory, ini):
        client = cls(directory)
        client.base.mkdir(parents=True)
        (client.directory / "Norvane.ini").write_text(ini.replace("{base}", str(client.base)))
        return client


def norvane_ini(url, proxy=None, general="", sections=""):
    connection = "ConnectionType=2" if proxy else "ConnectionType=1"
    lines = ["[General]", connection, "ApplicationPath={base}", general,
             "[Proxy]" if proxy else "", "Proxy=%s" % proxy if proxy else "",
             sections, "[UpdateServers]", "url1=" + url]
    return "\n".join(line for line in lines if line) + "\n"


def make_clients(root, count, ini, seed=None):
    """`count` clients under `root`; with `seed`, each BaseDir starts with that version's files
    as hard links (installing replaces a file, never writes into it)."""
    shutil.rmtree(root, ignore_errors=True)
    clients = []
    for i in range(count):
        client = Client.make(pathlib.Path(root) / ("%04d" % i), ini)
        if seed:
            for name in seed.crcs:
                os.link(seed.directory / name, client.base / name)
        clients.append(client)
    if seed:
        known = seed_known(seed)
        for client in clients:
            client.installed.known = dict(known)
    return clients


def seed_known(seed):
    """The links share the seed's inodes, whose CRCs are known: checks need read none of them."""
    return {name: (Installed.key(os.stat(seed.directory / name)), crc)
            for name, crc in seed.crcs.items()}


class Run:
    """One norvane process of one client: when, its exit code and what it printed."""

    def __init__(self, client, start, end, code, output):
        self.name = client.directory.name
        self.start = start
        self.end = end
        self.code = code
        self.fetched = b"Download new file" in output
        self.restarts = output.count(b"changed on the server: restart")
        self.output = output[-2000:]
        self.problem = ""


def norvane_cmd(build):
    # The limit ends a client that hangs, whatever becomes of this script.
    return ["timeout", "-s", "KILL", str(RUN_LIMIT), str(build / "norvane")]


def run_all_at_once(build, clients):
    """Starts one run of every client, as fast as processes start, and waits for them all.
    Returns the runs and the seconds between the first start and the last."""
    procs = []
    for client in clients:
        with open(client.directory / "out.txt", "wb") as out:
            start = time.monotonic()
            proc = subprocess.Popen(norvane_cmd(build), cwd=client.directory, env=ENV,
                                    stdout=out, stderr=subprocess.STDOUT)
        procs.append((client, proc, start))
    spread = procs[-1][2] - procs[0][2] if procs else 0.0
    runs = [None] * len(procs)

    def wait(index):
        client, proc, start = procs[index]
        code = proc.wait()
        runs[index] = Run(client, start, time.monotonic(), code,
                          (client.directory / "out.txt").read_bytes())

    threads = [threading.Thread(target=wait, args=(i,)) for i in range(len(procs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return runs, spread


def run_once(build, client):
    start = time.monotonic()
    done = subprocess.run(norvane_cmd(build), cwd=client.directory, env=ENV,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return Run(client, start, time.monotonic(), done.returncode, done.stdout)


def loop_clients(build, directories, versions, known, until):
    """Runs each client in `directories` over and over until `until` (time.monotonic), checking
    after each run which version it holds. Returns the runs and each client's version at the
    end. Runs in a worker process: a few client threads per process keep the checks from
    queueing for one interpreter lock."""
    clients = [Client(d) for d in directories]
    runs = []

    def loop(client):
        client.installed.known = dict(known)
        while time.monotonic() < until:
            run = run_once(build, client)
            run.version = client.installed.which(versions)
            if run.version is None:
                run.problem = "a mixed set"
            runs.append(run)

    threads = [threading.Thread(target=loop, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return runs, [c.installed.which(versions) for c in clients]


def codes_text(runs):
    counts = collections.Counter(r.code for r in runs)
    return ", ".join("%d x code %d" % (n, c) for c, n in sorted(counts.items()))


def wall(runs):
    return max(r.end for r in runs) - min(r.start for r in runs)


def print_first_failure(runs, indent="   "):
    for r in runs:
        if r.code != 0 or r.problem:
            text = r.output.decode("latin-1").strip().splitlines()[-3:]
            print("%sfirst failure, client %s: code %d%s: %s" % (
                indent, r.name, r.code, ", " + r.problem if r.problem else "",
                " | ".join(re.sub(r"\.{4,}", "...", line) for line in text)))
            return


def goal(ok):
    return "" if ok else "  MISSES GOAL"


def fleet_text(runs, good):
    return "%d/%d ended with 0 and the right set (%s)%s" % (
        good, len(runs), codes_text(runs), goal(good == len(runs)))


# ---------------------------------------------------------------------------------------------
# The origin's access log


class Access_Log:
    """Reads an nginx access log written by Nginx(access_log=...), a phase at a time."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self.offset = 0

    def take(self):
        """The requests logged since the last call: (time, method, path, status, bytes)."""
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        data = data[:data.rfind(b"\n") + 1]
        self.offset += len(data)
        rows = []
        for line in data.decode("latin-1").splitlines():
            t, method, path, status, sent = line.split()
            rows.append((float(t), method, path, int(status), int(sent)))
        return rows


def fleet_phase(build, clients, log, version):
    """One run of every client at once; each checked against `version`. Returns the runs, the
    spread of their starts, the origin's requests meanwhile and the count of good runs."""
    runs, spread = run_all_at_once(build, clients)
    for run, client in zip(runs, clients):
        run.problem = client.installed.problem(version)
    good = sum(1 for r in runs if r.code == 0 and not r.problem)
    return runs, spread, log.take(), good


# ---------------------------------------------------------------------------------------------
# 1. Caching proxy


def proxy_scenario(build, work, cfg):
    rng = random.Random(15)
    origin_dir = work / "origin"
    v1 = first_version(origin_dir / "sets" / "v1", cfg.files, rng)
    v2 = next_version(v1, origin_dir / "sets" / "v2", rng, time.time())
    live = origin_dir / "www" / "av"
    live.parent.mkdir(parents=True)
    n = cfg.clients
    print("1. caching proxy: %d clients%s, %d files (%.1f MB), one nginx origin sending %s" % (
        n, cfg.hosts_text(), len(v1.crcs), v1.bytes / 1e6, cfg.origin_text()))
    with Nginx(origin_dir, root=origin_dir / "www", connections=4096, server=cfg.origin_headers(),
               access_log=work / "origin.log", lifetime=LIFETIME) as origin:
        log = Access_Log(work / "origin.log")
        log.take()
        url = origin.url + "av/"
        for index, conf in enumerate(cfg.proxies):
            # Each proxy against the same clients fetching straight from the origin just before.
            publish(v1, live)
            log.take()
            clients = make_clients(work / "direct", n,
                                   norvane_ini(url, sections=cfg.host_sections))
            direct, spread, rows, good = fleet_phase(build, clients, log, v1)
            print("   direct:    %s; started within %.2f s, wall %.1f s; %d requests at the"
                  " origin" % (fleet_text(direct, good), spread, wall(direct), len(rows)))
            print_first_failure(direct)
            shutil.rmtree(work / "direct")

            place = work / ("proxy%d" % index)
            if is_nginx_conf(conf):
                proxy = Nginx_Cache(place, conf, own_root=work,
                                    origin="127.0.0.1:%d" % origin.port,
                                    workers=cfg.cache_workers, lifetime=LIFETIME)
            else:
                proxy = Squid(place, conf, own_root=work, lifetime=LIFETIME)
            with proxy:
                print("   via %s (%s):" % (shown_path(conf), proxy.layout()))
                proxy_phases(build, work, cfg, proxy, log, url, direct, (v1, v2), live)
            shutil.rmtree(place, ignore_errors=True)


def shown_path(path):
    return path.relative_to(HERE.parent) if path.is_relative_to(HERE.parent) else path


def proxy_phases(build, work, cfg, proxy, log, url, direct, versions, live):
    """The clients through `proxy`, cold, then through the warm proxy after the origin's set
    changed; against `direct`, the same clients' runs straight to the origin. The goals for the
    origin are per cache: a proxy whose workers keep caches of their own fills each."""
    v1, v2 = versions
    caches = proxy.caches()
    clients = make_clients(work / "clients", cfg.clients,
                           norvane_ini(url, proxy=proxy.proxy, sections=cfg.host_sections))
    busy = proxy.cpu_seconds()
    runs, spread, rows, good = fleet_phase(build, clients, log, v1)
    busy = proxy.cpu_seconds() - busy
    print("     cold:  %s; started within %.2f s, wall %.1f s; the proxy busy %.1f s (CPU)"
          % (fleet_text(runs, good), spread, wall(runs), busy))
    print_first_failure(runs, "     ")
    report_origin(rows, v1, v1.crcs, cfg.clients, "/av/", caches)
    ratio = wall(runs) / wall(direct)
    print("     wall time via the proxy / direct %.2f (goal <= 2)%s" % (ratio, goal(ratio <= 2)))

    publish(v2, live)
    changed_bytes = sum((v2.directory / c).stat().st_size for c in v2.changed)
    busy = proxy.cpu_seconds()
    runs, spread, rows, good = fleet_phase(build, clients, log, v2)
    busy = proxy.cpu_seconds() - busy
    # Every host holding the new set shows that the list was asked for anew through the cache.
    print("     then %d files (%.1f MB) change at the origin; the same clients via the warm"
          " proxy:" % (len(v2.changed), changed_bytes / 1e6))
    print("     warm:  %s; wall %.1f s; the proxy busy %.1f s (CPU)"
          % (fleet_text(runs, good), wall(runs), busy))
    print_first_failure(runs, "     ")
    report_origin(rows, v2, v2.changed, cfg.clients, "/av/")
    answers = collections.Counter(row[0] for row in proxy.access_log())
    print("     the proxy's answers: %s" % ", ".join(
        "%d %s" % (count, code) for code, count in answers.most_common()))
    shutil.rmtree(work / "clients")


def report_origin(rows, version, files, clients, prefix, caches=None):
    """The origin's side of one phase through the proxy: how often each of `files` went out
    whole (a GET answered 200), and the origin's bytes against what the clients received;
    with `caches`, against the goals for a cold proxy of that many caches."""
    bodies = collections.Counter(p[len(prefix):] for _, m, p, s, _ in rows
                                 if m == "GET" and s == 200 and p.startswith(prefix))
    counts = [bodies[f] for f in files]
    statuses = collections.Counter(r[3] for r in rows)
    status_text = ", ".join("%d x %d" % (n, s) for s, n in sorted(statuses.items()))
    most = max(counts, default=0)
    line = "     origin: %d requests (%s); each of those files sent whole %.1f times on average," \
        " at most %d" % (len(rows), status_text, statistics.mean(counts) if counts else 0.0, most)
    if caches is not None:
        line += " (goal <= %d: 2 a cache, %d cache%s)%s" % (
            2 * caches, caches, "s" if caches > 1 else "", goal(most <= 2 * caches))
    print(line)
    sent = sum(r[4] for r in rows)
    wanted = clients * sum((version.directory / f).stat().st_size for f in files)
    ratio = sent / wanted if wanted else 0.0
    print("     origin bytes / (clients x bytes of those files) = %d / %d = %.4f%s" % (
        sent, wanted, ratio,
        " (goal <= %.2f: 0.01 a cache)%s" % (0.01 * caches, goal(ratio <= 0.01 * caches))
        if caches is not None else ""))


# ---------------------------------------------------------------------------------------------
# 2. Site mirror


def mirror_scenario(build, work, cfg):
    rng = random.Random(25)
    origin_dir = work / "origin"
    versions = [first_version(origin_dir / "sets" / "v0", cfg.files, rng)]
    for k in range(1, cfg.rounds + 1):
        versions.append(next_version(versions[-1], origin_dir / "sets" / ("v%d" % k), rng,
                                     PUBLISHED + k * 3600))
    print("2. site mirror: %d clients in a loop, %d files (%.1f MB), %d of them change at each of"
          " %d mirror updates, one every %g s; %d times each" % (
              cfg.clients, cfg.files, versions[0].bytes / 1e6, len(versions[-1].changed),
              cfg.rounds, cfg.interval, MIRROR_REPEATS))
    live = origin_dir / "www" / "av"
    live.parent.mkdir(parents=True)
    with Nginx(origin_dir, root=origin_dir / "www", connections=1024, server=cfg.origin_headers(),
               lifetime=LIFETIME) as origin:
        for variant in MIRROR_VARIANTS:
            print("   %s:" % MIRROR_VARIANTS[variant])
            runs, mirror_runs, at_end = [], [], []
            for repeat in range(MIRROR_REPEATS):
                publish(versions[0], live)
                result = mirror_loop(build, work / variant, cfg, versions, live,
                                     origin.url + "av/", variant)
                shutil.rmtree(work / variant)
                if result is None:
                    print("     not measured: this build has no MirrorDir (the mirror's run"
                          " published nothing under MirrorDir/current)")
                    break
                failed = sum(1 for r in result[0] if r.code != 0 or r.problem)
                print("     %d: failed client runs / client runs = %d / %d = %.3f"
                      % (repeat + 1, failed, len(result[0]), failed / max(1, len(result[0]))))
                runs += result[0]
                mirror_runs += result[1]
                at_end += result[2]
            if runs:
                report_mirror(runs, mirror_runs, at_end, len(versions) - 1, cfg)


MIRROR_VARIANTS = {
    "basedir": "the mirror serves its BaseDir, kept with SaveList",
    "mirrordir-off": "the mirror publishes with MirrorDir, clients read current/ with"
                     " RestartOnChange=0",
    "mirrordir": "the mirror publishes with MirrorDir, clients read current/ with the settings"
                 " of docs/fleet.md (no [Transfer] keys)",
}


def mirror_loop(build, work, cfg, versions, live, origin_url, variant):
    """One pass of the mirror scenario: the mirror starts at versions[0], the clients too; the
    mirror takes each later version in turn while the clients loop. Returns the client runs,
    the mirror's runs and each client's version at the end; None when the build cannot publish
    with MirrorDir."""
    mirror_dir = work / "mirror"
    if variant == "basedir":
        general, sections, served, path = "SaveList=1", "", mirror_dir / "base", ""
    else:
        general = "SaveList=1\nMirrorDir=%s" % (mirror_dir / "pub")
        sections = "[Transfer]\nRestartOnChange=0" if variant == "mirrordir-off" else ""
        served, path = mirror_dir / "pub", "current/"
    mirror = Client.make(mirror_dir, norvane_ini(origin_url, general=general))
    first = run_once(build, mirror)
    if first.code != 0:
        raise SystemExit("the mirror's first run ended with %d:\n%s"
                         % (first.code, first.output.decode("latin-1")))
    if variant != "basedir" and not (served / "current" / LIST_NAME).exists():
        return None
    with Nginx(work / "nginx", root=served, connections=4096, lifetime=LIFETIME) as site:
        clients = make_clients(work / "clients", cfg.clients,
                               norvane_ini(site.url + path, sections=sections), versions[0])
        chunks = [clients[i:i + CLIENTS_PER_WORKER]
                  for i in range(0, len(clients), CLIENTS_PER_WORKER)]
        t0 = time.monotonic()
        until = t0 + (cfg.rounds + 1) * cfg.interval
        known = seed_known(versions[0])
        mirror_runs = []
        with concurrent.futures.ProcessPoolExecutor(
                len(chunks), mp_context=multiprocessing.get_context("fork")) as pool:
            jobs = [pool.submit(loop_clients, build, [c.directory for c in chunk], versions,
                                known, until) for chunk in chunks]
            for k in range(1, cfg.rounds + 1):
                time.sleep(max(0.0, t0 + k * cfg.interval - time.monotonic()))
                publish(versions[k], live)
                mirror_runs.append(run_once(build, mirror))
            results = [job.result() for job in jobs]
    runs = sorted((r for chunk_runs, _ in results for r in chunk_runs), key=lambda r: r.start)
    return runs, mirror_runs, [v for _, chunk_versions in results for v in chunk_versions]


def report_mirror(runs, mirror_runs, at_end, last, cfg):
    failed = [r for r in runs if r.code != 0 or r.problem]
    mixed = sum(1 for r in runs if r.problem)
    busy = [r for r in runs if r.fetched or r.code != 0]
    quiet = [r.end - r.start for r in runs if not (r.fetched or r.code != 0)]
    print("     mirror runs: %s, %.2f s each (median)" % (
        codes_text(mirror_runs), statistics.median(r.end - r.start for r in mirror_runs)))
    restarted = [r for r in runs if r.restarts]
    print("     client runs: %d (%s), %d with a mixed set installed; %d fetched files or failed;"
          " %d restarted with a new list (%d ended with 0)"
          % (len(runs), codes_text(runs), mixed, len(busy), len(restarted),
             sum(1 for r in restarted if r.code == 0 and not r.problem)))
    print("     a run took %.2f s (median): %.2f s when it fetched files or failed, %.2f s else"
          % (statistics.median(r.end - r.start for r in runs),
             statistics.median(r.end - r.start for r in busy) if busy else 0.0,
             statistics.median(quiet) if quiet else 0.0))
    print("     failed client runs / client runs = %d / %d = %.3f (goal 0)%s"
          % (len(failed), len(runs), len(failed) / len(runs), goal(not failed)))
    if busy:
        print("     failed / runs that fetched files or failed = %.3f" % (len(failed) / len(busy)))
    print("     clients holding the last set when the loops ended, %.1f s after the origin's"
          " last change: %d/%d" % (cfg.interval, at_end.count(last), len(at_end)))
    print_first_failure(failed, "     ")


# ---------------------------------------------------------------------------------------------
# 3. Overload


OVERLOAD_HTTP = """  limit_req_zone $server_name zone=origin:1m rate={rate}r/s;
  map $status $retry_after {{ 503 5; default ""; }}"""
OVERLOAD_SERVER = """    server_name origin;
    limit_req zone=origin burst={burst} nodelay;
    limit_req_status 503;
    add_header Retry-After $retry_after always;
{headers}"""


def overload_scenario(build, work, cfg):
    rng = random.Random(35)
    origin_dir = work / "origin"
    files = max(1, cfg.files // 5)
    version = first_version(origin_dir / "www" / "av", files, rng)
    burst = max(1, cfg.rate // 4)
    requests = cfg.clients * (2 + 2 * files)
    print("3. overload: %d clients at once, directly from an origin that admits %d requests a"
          " second (nginx limit_req, burst %d) and answers the others 503 with Retry-After: 5;"
          " %d files (%.1f MB), %d requests at least, [Transfer] Retries=%d"
          % (cfg.clients, cfg.rate, burst, files, version.bytes / 1e6, requests, cfg.retries))
    with Nginx(origin_dir, root=origin_dir / "www", connections=4096,
               http=OVERLOAD_HTTP.format(rate=cfg.rate),
               server=OVERLOAD_SERVER.format(burst=burst, headers=cfg.origin_headers()),
               access_log=work / "origin.log", lifetime=LIFETIME) as origin:
        log = Access_Log(work / "origin.log")
        log.take()
        ini = norvane_ini(origin.url + "av/", sections="[Transfer]\nRetries=%d" % cfg.retries)
        clients = make_clients(work / "clients", cfg.clients, ini)
        runs, spread, rows, good = fleet_phase(build, clients, log, version)
    print("   %s; started within %.2f s, wall %.1f s"
          % (fleet_text(runs, good), spread, wall(runs)))
    print_first_failure(runs)
    report_rates(rows, cfg.rate)
    shutil.rmtree(work / "clients")


def report_rates(rows, capacity):
    """The origin's request rate after its first 503, by whole seconds, against `capacity`."""
    refused = [r[0] for r in rows if r[3] == 503]
    admitted = collections.Counter(int(r[0]) for r in rows if r[3] != 503)
    print("   origin: %d requests, %d answered 503; admitted at most %d in one second (capacity"
          " %d a second)" % (len(rows), len(refused), max(admitted.values(), default=0), capacity))
    if not refused:
        return
    first = min(refused)
    after = [r[0] for r in rows if r[0] > first]
    seconds = collections.Counter(int(t - first) for t in after)
    span = max(1.0, max(after, default=first) - first)
    peak = max(seconds.values(), default=0)
    print("   after the first 503: %d requests in %.1f s, %.0f a second on average, %d in the"
          " busiest second: busiest / capacity %.2f (goal < 1)%s" % (
              len(after), span, len(after) / span, peak, peak / capacity, goal(peak < capacity)))


# ---------------------------------------------------------------------------------------------


SCENARIOS = {"proxy": proxy_scenario, "mirror": mirror_scenario, "overload": overload_scenario}


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    cfg = Settings(os.environ)
    if not (build / "norvane").exists():
        raise SystemExit("no %s/norvane: run make first" % build)
    for name in cfg.scenarios:
        with tempfile.TemporaryDirectory(prefix="norvane-fleet-") as tmp:
            started = time.monotonic()
            SCENARIOS[name](build, pathlib.Path(tmp), cfg)
            print("   (%s: %.0f s)" % (name, time.monotonic() - started), flush=True)


if __name__ == "__main__":
    main()
