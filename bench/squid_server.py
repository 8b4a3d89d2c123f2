"""Debian's squid on loopback for the fleet benchmark, configured by a site configuration such as
docs/fleet-squid.conf: only its site-specific lines (port, hosts, cache directories) and the
places of its own files are replaced. With `workers` it runs as SMP squid does under its
systemd unit (a master with its kids), under a service name of its own. Stops when its `with`
block ends, or by itself after `lifetime` seconds."""

import glob
import os
import pathlib
import pwd
import re
import shutil
import socket
import subprocess
import time

from nginx_server import free_port, stop

# Where squid's SMP processes meet, as Debian's squid is built: sockets named after the
# instance's service name, and shared memory segments.
IPC_DIR = "/run/squid"
SHM_DIR = "/dev/shm"

# The site's hosts: loopback here.
SITE_HOSTS = "acl site_hosts src 127.0.0.1/32"

# Where this instance keeps its own files, and what keeps it quiet and quick to stop.
OWN_LINES = """
pid_filename {dir}/squid.pid
access_log stdio:{dir}/access-${{process_number}}.log squid
cache_log {dir}/cache.log
cache_store_log none
coredump_dir {dir}
netdb_filename none
pinger_enable off
visible_hostname localhost
shutdown_lifetime 0 seconds
max_filedescriptors {files}
"""


def workers_of(text):
    """The `workers` a squid configuration asks for (1 without the directive)."""
    found = re.findall(r"^workers\s+(\d+)\s*$", text, re.M)
    return int(found[-1]) if found else 1


def site_conf_for(text, work, port, cache_megabytes, files):
    """The site configuration `text` with its site lines replaced for this instance: the port,
    the hosts' network, and each cache_dir's place and size (a store of each worker's own keeps
    a place per worker). Raises SystemExit when the file lacks the port or the hosts, or has
    either twice, so that the benchmark never measures a squid that runs on its defaults."""
    out, seen, stores = [], [], 0
    for line in text.splitlines():
        fields = line.split()
        if fields[:1] == ["http_port"]:
            seen.append("http_port")
            line = "http_port 127.0.0.1:%d %s" % (port, " ".join(fields[2:]))
        elif fields[:2] == ["acl", "site_hosts"]:
            seen.append("acl site_hosts")
            line = SITE_HOSTS
        elif fields[:1] == ["cache_dir"]:
            stores += 1
            own = "/${process_number}" if "${process_number}" in fields[2] else ""
            fields[2:4] = ["%s/cache%d%s" % (work, stores, own), str(cache_megabytes)]
            line = " ".join(fields)
        out.append(line.rstrip())
    for key in ("http_port", "acl site_hosts"):
        if seen.count(key) != 1:
            raise SystemExit("site squid configuration: %s %s" % (
                "no" if key not in seen else "more than one", key))
    return "\n".join(out) + OWN_LINES.format(dir=work, files=files)


def give_to_user(name, work, own_root, server):
    """Started as root, `server` works as the user `name`: it must reach and own its files in
    `work`, inside the caller's directory `own_root`."""
    user = pwd.getpwnam(name)
    inside = [work] + [p for p in work.parents if p.is_relative_to(own_root)]
    for directory in inside:
        os.chmod(directory, os.stat(directory).st_mode | 0o011)
    for directory in own_root.parents:
        if not os.stat(directory).st_mode & 0o001:
            raise SystemExit("%s's own user cannot reach %s: choose TMPDIR elsewhere"
                             % (server, work))
    for path in [work] + list(work.rglob("*")):
        os.chown(path, user.pw_uid, user.pw_gid)


def tree_cpu_seconds(root):
    """The CPU time the process `root` and all its descendants have used so far (those that
    ended and were waited for included, as the kernel adds them to their parent)."""
    parents, ticks = {}, {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(os.path.join(entry.path, "stat"), "rb") as f:
                fields = f.read().rpartition(b")")[2].split()
        except OSError:
            continue
        # After the name: state, ppid, ..., utime and stime (14th and 15th), cutime, cstime.
        parents[int(entry.name)] = int(fields[1])
        ticks[int(entry.name)] = sum(int(x) for x in fields[11:15])
    total = 0
    for pid in ticks:
        p = pid
        while p in parents and p != root:
            p = parents[p]
        if p == root:
            total += ticks[pid]
    return total / os.sysconf("SC_CLK_TCK")


class Squid:
    """`own_root` is the caller's directory that holds `work`: when squid runs as its own user,
    the directories from `work` up to it are opened to others for searching."""

    def __init__(self, work, site_conf, own_root, cache_megabytes=2000, files=16384,
                 lifetime=3600):
        self.work = pathlib.Path(work)
        self.own_root = pathlib.Path(own_root)
        self.site_conf = pathlib.Path(site_conf)
        self.cache_megabytes = cache_megabytes
        self.files = files
        self.lifetime = lifetime
        self.port = free_port()
        self.proxy = "127.0.0.1:%d" % self.port
        self.process = None
        self.workers = 1
        # SMP processes find each other by it; other squids on the machine use their own.
        self.service = "norvanefleet%d" % self.port

    def __enter__(self):
        squid = shutil.which("squid") or "/usr/sbin/squid"
        if not os.path.exists(squid):
            raise SystemExit("squid is needed (scripts/bootstrap --bench-fleet installs it)")
        self.work.mkdir(parents=True, exist_ok=True)
        conf = self.work / "squid.conf"
        text = site_conf_for(self.site_conf.read_text(), self.work, self.port,
                             self.cache_megabytes, self.files)
        conf.write_text(text)
        self.workers = workers_of(text)
        # squid makes a store's own directory, not the one each worker's store lies in.
        for parent in re.findall(r"^cache_dir\s+\S+\s+(\S+)/\$\{process_number\}", text, re.M):
            os.makedirs(parent, exist_ok=True)
        if os.geteuid() == 0:
            self._give_to_own_user()
        base = [squid, "-n", self.service, "-f", str(conf)]
        # -N would make the master the one worker; --foreground keeps it here with its kids,
        # each of which makes its own store with -z.
        mode = ["--foreground"] if self.workers > 1 else ["-N"]
        made = subprocess.run(["timeout", "60"] + base + mode + ["-z"], capture_output=True,
                              text=True)
        if made.returncode != 0:
            raise SystemExit("squid -z failed:\n%s%s" % (made.stdout, made.stderr))
        self.process = subprocess.Popen(["timeout", "-k", "5", str(self.lifetime)] + base + mode,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise SystemExit("squid did not start:\n%s" % self.cache_log()[-3000:])
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.1)
        self.__exit__(None, None, None)
        raise SystemExit("squid did not answer")

    def _give_to_own_user(self):
        give_to_user("proxy", self.work, self.own_root, "squid")

    def _stores(self):
        """The memory cache shared or not, and the cache_dir types."""
        text = (self.work / "squid.conf").read_text()
        off = re.search(r"^memory_cache_shared\s+off\b", text, re.M)
        return self.workers > 1 and not off, re.findall(r"^cache_dir\s+(\S+)", text, re.M)

    def caches(self):
        """How many caches the instance fills: one, or one a worker when no worker shares its
        memory cache or its cache_dir (rock) with the others."""
        shared_memory, stores = self._stores()
        if self.workers == 1 or shared_memory or "rock" in stores:
            return 1
        return self.workers

    def layout(self):
        """The processes and the stores, in a few words."""
        shared_memory, stores = self._stores()
        if self.workers == 1:
            parts = ["1 process"]
        else:
            parts = ["%d workers" % self.workers,
                     "a shared memory cache" if shared_memory else "a memory cache each"]
        parts += ["%s cache_dir" % store for store in stores] or ["no cache_dir"]
        return ", ".join(parts)

    def cpu_seconds(self):
        """The CPU time squid's processes (the master and its kids) have used so far."""
        return tree_cpu_seconds(self.process.pid)

    def cache_log(self):
        path = self.work / "cache.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def access_log(self):
        """Squid's access log as (result code, status, bytes, method, url) tuples, from every
        worker's file."""
        rows = []
        text = "".join(p.read_text(errors="replace")
                       for p in sorted(self.work.glob("access-*.log")))
        for line in text.splitlines():
            fields = line.split()
            if len(fields) >= 7:
                code, _, status = fields[3].partition("/")
                rows.append((code, int(status or 0), int(fields[4]), fields[5], fields[6]))
        return rows

    def __exit__(self, *exc):
        stop(self.process)
        # The kids' sockets outlive a clean shutdown; the segments only a killed one.
        for directory in (IPC_DIR, SHM_DIR):
            for path in glob.glob(os.path.join(directory, self.service + "-*")):
                try:
                    os.unlink(path)
                except OSError:
                    pass
