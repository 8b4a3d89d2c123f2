"""Debian's nginx as a site's caching proxy on loopback for the fleet benchmark, configured by
a site file such as docs/fleet-nginx.conf (what a site puts in /etc/nginx/conf.d/): only its
site-specific lines (the port, the hosts, the location's server, the cache directory) are
replaced, and the main configuration around it is this instance's own. Stops when its `with`
block ends, or by itself after `lifetime` seconds. Offers what Squid (squid_server.py) offers,
so that the benchmark measures either the same way."""

import os
import pathlib
import re
import shutil
import socket
import subprocess
import time

from nginx_server import free_port, stop
from squid_server import give_to_user, tree_cpu_seconds

# Each directive of the site file that names something of the site, and what replaces it.
SITE_LINES = {
    "proxy_cache_path": lambda fields, v: "proxy_cache_path %s/cache %s" % (
        v["dir"], " ".join(fields[2:])),
    "listen": lambda fields, v: "listen 127.0.0.1:%d;" % v["port"],
    "allow": lambda fields, v: "allow 127.0.0.1;",
    "server": lambda fields, v: "server %s %s" % (v["origin"], " ".join(fields[2:])),
}

MAIN = """daemon off;
worker_processes {workers};
worker_rlimit_nofile {files};
{user}
pid {dir}/nginx.pid;
error_log {dir}/error.log error;
events {{ worker_connections {connections}; }}
http {{
  log_format cache '$upstream_cache_status $status $bytes_sent $request_method $request_uri';
  access_log {dir}/access.log cache;
  client_body_temp_path {dir}/client_body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  include {dir}/site.conf;
}}
"""


def site_conf_for(text, values):
    """The site file `text` with its site lines replaced (`server` only inside `upstream`).
    Raises SystemExit when it lacks one of them."""
    out, seen, in_upstream = [], set(), False
    for line in text.splitlines():
        stripped = line.strip()
        fields = stripped.rstrip(";").split() + [""]
        if stripped.startswith("upstream "):
            in_upstream = True
        elif stripped.startswith("}"):
            in_upstream = False
        key = fields[0] if fields[0] in SITE_LINES else None
        if key == "server" and not in_upstream:
            key = None
        if key is None:
            out.append(line)
            continue
        if key == "allow" and key in seen:
            # The site's other networks: loopback alone here.
            continue
        if key in seen:
            raise SystemExit("site nginx configuration: %s twice" % key)
        seen.add(key)
        indent = line[:len(line) - len(line.lstrip())]
        out.append(indent + SITE_LINES[key](fields[:-1], values).rstrip() +
                   ("" if key == "listen" or key == "allow" else ";"))
    missing = set(SITE_LINES) - seen
    if missing:
        raise SystemExit("site nginx configuration: no %s" % ", ".join(sorted(missing)))
    return "\n".join(out) + "\n"


class Nginx_Cache:
    """`origin` is the host:port of the location the cache is in front of; `own_root` the
    caller's directory that holds `work`."""

    def __init__(self, work, site_conf, own_root, origin, workers=4, connections=8192,
                 lifetime=3600):
        self.work = pathlib.Path(work)
        self.own_root = pathlib.Path(own_root)
        self.site_conf = pathlib.Path(site_conf)
        self.origin = origin
        self.workers = workers
        self.connections = connections
        self.lifetime = lifetime
        self.port = free_port()
        self.proxy = "127.0.0.1:%d" % self.port
        self.process = None

    def __enter__(self):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(nginx):
            raise SystemExit("nginx is needed (scripts/bootstrap --bench-fleet installs it)")
        self.work.mkdir(parents=True, exist_ok=True)
        values = {"dir": self.work, "port": self.port, "origin": self.origin}
        (self.work / "site.conf").write_text(site_conf_for(self.site_conf.read_text(), values))
        root = os.geteuid() == 0
        (self.work / "nginx.conf").write_text(MAIN.format(
            dir=self.work, workers=self.workers, connections=self.connections,
            files=4 * self.connections + 64, user="user www-data;" if root else ""))
        if root:
            give_to_user("www-data", self.work, self.own_root, "nginx")
        cmd = [nginx, "-p", str(self.work), "-c", str(self.work / "nginx.conf"),
               "-e", str(self.work / "error.log")]
        checked = subprocess.run(["timeout", "60"] + cmd + ["-t", "-q"], capture_output=True,
                                 text=True)
        if checked.returncode != 0:
            raise SystemExit("nginx -t failed:\n%s%s" % (checked.stdout, checked.stderr))
        self.process = subprocess.Popen(["timeout", "-k", "5", str(self.lifetime)] + cmd,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise SystemExit("nginx did not start:\n%s" % self.error_log()[-3000:])
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.1)
        self.__exit__(None, None, None)
        raise SystemExit("nginx did not answer")

    def layout(self):
        return "nginx proxy_cache, %d workers" % self.workers

    def caches(self):
        # The workers share one cache.
        return 1

    def cpu_seconds(self):
        return tree_cpu_seconds(self.process.pid)

    def error_log(self):
        path = self.work / "error.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def access_log(self):
        """(cache status, status, bytes, method, path) of each request, as Squid's are."""
        path = self.work / "access.log"
        rows = []
        for line in path.read_text(errors="replace").splitlines() if path.exists() else []:
            fields = line.split()
            if len(fields) == 5:
                rows.append((fields[0], int(fields[1]), int(fields[2]), fields[3], fields[4]))
        return rows

    def __exit__(self, *exc):
        stop(self.process)


def is_nginx_conf(path):
    """Whether a site file is nginx's (a proxy_cache_path) rather than squid's."""
    return re.search(r"^\s*proxy_cache_path\s", pathlib.Path(path).read_text(), re.M) is not None
