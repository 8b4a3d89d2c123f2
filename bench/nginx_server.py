"""A loopback HTTP server for the benchmarks: Debian's nginx with a configuration of its own,
or Python's http.server where nginx is missing. Stops when its `with` block ends, or by itself
after `lifetime` seconds when one is given."""

import os
import pathlib
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

CONF = """daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile {files};
pid {dir}/nginx.pid;
error_log {dir}/error.log error;
events {{ worker_connections {connections}; }}
http {{
  log_format bench '$msec $request_method $uri $status $bytes_sent';
  access_log {access_log};
{http}
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path {dir}/client_body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {root};
{server}
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """`http` and `server` are configuration lines added to those blocks; `access_log` a file
    that receives one line per request: time, method, path, status, bytes sent. With any of
    them nginx is required."""

    def __init__(self, work, root=None, connections=256, http="", server="",
                 access_log=None, lifetime=None):
        self.work = pathlib.Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        self.root = pathlib.Path(root) if root else self.work / "www"
        if not root:
            self.root.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        self.process = None
        self.name = ""
        self.connections = connections
        self.http = http
        self.server = server
        self.access_log = access_log
        self.lifetime = lifetime

    def __enter__(self):
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                          else None)
        if nginx:
            conf = self.work / "nginx.conf"
            conf.write_text(CONF.format(
                dir=self.work, port=self.port, root=self.root, http=self.http, server=self.server,
                access_log="%s bench" % self.access_log if self.access_log else "off",
                connections=self.connections, files=4 * self.connections + 64))
            cmd = [nginx, "-p", str(self.work), "-c", str(conf), "-e", str(self.work / "error.log")]
            self.name = "nginx"
        elif self.http or self.server or self.access_log:
            raise SystemExit("nginx is needed (scripts/bootstrap installs it)")
        else:
            cmd = [sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
                   "--directory", str(self.root), str(self.port)]
            self.name = "python http.server"
        if self.lifetime:
            # The server ends by itself even when this process is killed before its `with` ends.
            cmd = ["timeout", "-k", "5", str(self.lifetime)] + cmd
        self.process = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        for _ in range(200):
            if self.process.poll() is not None:
                raise SystemExit("%s did not start" % self.name)
            try:
                direct.open(self.url + "absent", timeout=1)
            except urllib.error.HTTPError:
                return self
            except OSError:
                time.sleep(0.05)
                continue
            return self
        self.__exit__(None, None, None)
        raise SystemExit("%s did not answer" % self.name)

    def __exit__(self, *exc):
        stop(self.process)


def stop(process, seconds=10):
    """Ends a server this script started: asks it first, kills it after `seconds`."""
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
