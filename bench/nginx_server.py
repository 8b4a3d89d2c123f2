"""A loopback HTTP server for the benchmarks: Debian's nginx with a configuration of its own,
or Python's http.server where nginx is missing. Stops when its `with` block ends."""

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
pid {dir}/nginx.pid;
error_log {dir}/error.log error;
events {{ worker_connections 256; }}
http {{
  access_log off;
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
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, work):
        self.work = pathlib.Path(work)
        self.root = self.work / "www"
        self.root.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        self.process = None
        self.name = ""

    def __enter__(self):
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                          else None)
        if nginx:
            conf = self.work / "nginx.conf"
            conf.write_text(CONF.format(dir=self.work, port=self.port, root=self.root))
            cmd = [nginx, "-p", str(self.work), "-c", str(conf), "-e", str(self.work / "error.log")]
            self.name = "nginx"
        else:
            cmd = [sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
                   "--directory", str(self.root), str(self.port)]
            self.name = "python http.server"
        self.process = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if self.process.poll() is not None:
                raise SystemExit("%s did not start" % self.name)
            try:
                urllib.request.urlopen(self.url + "absent", timeout=1)
            except urllib.error.HTTPError:
                return self
            except OSError:
                time.sleep(0.05)
                continue
            return self
        self.__exit__(None, None, None)
        raise SystemExit("%s did not answer" % self.name)

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
