"""Debian's squid on loopback for the fleet benchmark, configured by the site configuration in
docs/fleet-squid.conf: only its site-specific lines (port, hosts, cache directory) and the
places of its own files are replaced. Stops when its `with` block ends, or by itself after
`lifetime` seconds."""

import os
import pathlib
import pwd
import re
import shutil
import socket
import subprocess
import time

from nginx_server import free_port, stop

# Each directive of the site file that names something of the site, and what replaces it.
SITE_LINES = {
    "http_port": "http_port 127.0.0.1:{port}",
    "acl site_hosts": "acl site_hosts src 127.0.0.1/32",
    "cache_dir": "cache_dir {type} {dir}/cache {megabytes} {l1} {l2}",
}

# Where this instance keeps its own files, and what keeps it quiet and quick to stop.
OWN_LINES = """
pid_filename {dir}/squid.pid
access_log stdio:{dir}/access.log squid
cache_log {dir}/cache.log
cache_store_log none
coredump_dir {dir}
netdb_filename none
pinger_enable off
visible_hostname localhost
shutdown_lifetime 0 seconds
max_filedescriptors {files}
"""


def site_conf_for(text, work, port, cache_megabytes, files):
    """The site configuration `text` with its site lines replaced for this instance. Raises
    SystemExit when the file lacks one of them, so that the benchmark never measures a squid
    that runs on its defaults."""
    out, seen = [], set()
    for line in text.splitlines():
        key = next((k for k in SITE_LINES if re.match(re.escape(k) + r"\s", line)), None)
        if key is None:
            out.append(line)
            continue
        if key in seen:
            raise SystemExit("site squid configuration: %s twice" % key)
        seen.add(key)
        fields = line.split()
        values = {"port": port, "dir": work}
        if key == "cache_dir":
            values.update(type=fields[1], megabytes=cache_megabytes, l1=fields[4], l2=fields[5])
        out.append(SITE_LINES[key].format(**values))
    missing = set(SITE_LINES) - seen
    if missing:
        raise SystemExit("site squid configuration: no %s" % ", ".join(sorted(missing)))
    return "\n".join(out) + OWN_LINES.format(dir=work, files=files)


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

    def __enter__(self):
        squid = shutil.which("squid") or "/usr/sbin/squid"
        if not os.path.exists(squid):
            raise SystemExit("squid is needed (scripts/bootstrap --bench-fleet installs it)")
        self.work.mkdir(parents=True, exist_ok=True)
        conf = self.work / "squid.conf"
        conf.write_text(site_conf_for(self.site_conf.read_text(), self.work, self.port,
                                  self.cache_megabytes, self.files))
        if os.geteuid() == 0:
            self._give_to_own_user()
        base = [squid, "-N", "-f", str(conf)]
        made = subprocess.run(["timeout", "60"] + base + ["-z"], capture_output=True, text=True)
        if made.returncode != 0:
            raise SystemExit("squid -z failed:\n%s%s" % (made.stdout, made.stderr))
        self.process = subprocess.Popen(["timeout", "-k", "5", str(self.lifetime)] + base,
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
        # Started as root, squid works as its own user: it must reach and own its files.
        user = pwd.getpwnam("proxy")
        inside = [self.work] + [p for p in self.work.parents if p.is_relative_to(self.own_root)]
        for directory in inside:
            os.chmod(directory, os.stat(directory).st_mode | 0o011)
        for directory in self.own_root.parents:
            if not os.stat(directory).st_mode & 0o001:
                raise SystemExit("squid's own user cannot reach %s: choose TMPDIR elsewhere"
                                 % self.work)
        for path in [self.work] + list(self.work.rglob("*")):
            os.chown(path, user.pw_uid, user.pw_gid)

    def cache_log(self):
        path = self.work / "cache.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def access_log(self):
        """Squid's access log as (result code, status, bytes, method, url) tuples."""
        path = self.work / "access.log"
        rows = []
        for line in path.read_text(errors="replace").splitlines() if path.exists() else []:
            fields = line.split()
            if len(fields) >= 7:
                code, _, status = fields[3].partition("/")
                rows.append((code, int(status or 0), int(fields[4]), fields[5], fields[6]))
        return rows

    def __exit__(self, *exc):
        stop(self.process)
