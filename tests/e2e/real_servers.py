"""Debian's own web servers on loopback for the end-to-end tests: apache2 (with mod_ssl for
HTTPS), nginx and lighttpd, each with a configuration the test writes into a directory of its
own, on a free port, in the foreground, for a bounded time, and stopped by its process id.

Run as root, apache2 and nginx serve as www-data, so the directory they serve is made readable
to everyone; the access log of each records one line per request: method, path, protocol,
status and the bytes of the body."""

import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

from server_fixtures import stop_process
from update_helpers import closed_port

LIFETIME = 120
APACHE = "/usr/sbin/apache2"
NGINX = "/usr/sbin/nginx"
LIGHTTPD = "/usr/sbin/lighttpd"
APACHE_MODULES = "/usr/lib/apache2/modules"
LIGHTTPD_MODULES = "/usr/lib/lighttpd"

APACHE_CONF = """\
LoadModule mpm_event_module {modules}/mod_mpm_event.so
LoadModule authz_core_module {modules}/mod_authz_core.so
{tls_modules}
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile {work}/apache.pid
DefaultRuntimeDir {work}
Mutex file:{work} default
ErrorLog {work}/error.log
LogLevel warn
LogFormat "%m %U %H %>s %B" plain
CustomLog {work}/access.log plain
{user}
DocumentRoot {root}
<Directory {root}>
    Require all granted
</Directory>
{tls}
"""
APACHE_TLS_MODULES = """\
LoadModule socache_shmcb_module {modules}/mod_socache_shmcb.so
LoadModule ssl_module {modules}/mod_ssl.so"""
APACHE_TLS = """\
SSLEngine on
SSLCertificateFile {certificate}
SSLCertificateKeyFile {key}
SSLSessionCache shmcb:{work}/ssl_scache(512000)"""

NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
{user}
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format plain '$request_method $uri $server_protocol $status $body_bytes_sent';
  access_log {work}/access.log plain;
  default_type application/octet-stream;
  client_body_temp_path {work}/client_body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
"""

LIGHTTPD_CONF = """\
server.modules = ("mod_accesslog")
server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{work}/error.log"
server.pid-file = "{work}/lighttpd.pid"
{user}
accesslog.filename = "{work}/access.log"
accesslog.format = "%m %U %H %s %b"
mimetype.assign = ("" => "application/octet-stream")
"""


class Real_Server:
    """One of Debian's servers, serving `self.root`. A subclass gives `program`, `command()`
    and `configuration()`."""

    program = None
    scheme = "http"

    def __init__(self):
        if not os.access(self.program, os.X_OK):
            raise RuntimeError("%s is missing: scripts/bootstrap installs it" % self.program)
        # Not under the test's own temporary directory, which only its user may enter.
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="norvane-%s-" % self.name))
        self.root = self.work / "www"
        self.root.mkdir()
        os.chmod(self.work, 0o755)
        os.chmod(self.root, 0o755)
        if os.getuid() == 0:
            # Servers that open their logs after dropping to www-data write them here.
            user = pwd.getpwnam("www-data")
            os.chown(self.work, user.pw_uid, user.pw_gid)
        self.port = closed_port()
        self.proc = None
        self.kept_log = None

    @property
    def name(self):
        return pathlib.Path(self.program).name

    @property
    def url(self):
        return "%s://127.0.0.1:%d/" % (self.scheme, self.port)

    @property
    def shown(self):
        return self.url

    def user_line(self, form):
        """The line that makes the server work as www-data when it starts as root."""
        if os.getuid() != 0:
            return ""
        return form % pwd.getpwnam("www-data").pw_name

    def start(self):
        conf = self.work / "server.conf"
        conf.write_text(self.configuration())
        with open(self.work / "stderr.txt", "wb") as err:
            self.proc = subprocess.Popen(["timeout", str(LIFETIME), *self.command(conf)],
                                         stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    log = self.log("stderr.txt") + self.log("error.log")
                    self.stop()
                    raise RuntimeError("%s did not start:\n%s" % (self.name, log))
                time.sleep(0.05)

    def publish(self):
        """Makes what the test wrote into the root readable to the server's user."""
        for path in [self.root, *self.root.rglob("*")]:
            os.chmod(path, 0o755 if path.is_dir() else 0o644)

    def log(self, name):
        try:
            return (self.work / name).read_text(errors="replace")
        except OSError:
            return ""

    def requests(self):
        """(method, path, protocol, status) of each request, in the order answered. lighttpd
        writes its log in batches: stop it first."""
        rows = []
        text = self.kept_log if self.kept_log is not None else self.log("access.log")
        for line in text.splitlines():
            fields = line.split()
            if len(fields) >= 4:
                rows.append((fields[0], fields[1], fields[2], int(fields[3])))
        return rows

    def stop(self):
        if self.proc is not None:
            # timeout hands the signal on to the server
            stop_process(self.proc)
            self.proc = None
            self.kept_log = self.log("access.log")
        shutil.rmtree(self.work, ignore_errors=True)


class Apache(Real_Server):
    """apache2 with the event MPM; with `certificate` and `key`, HTTPS through mod_ssl."""

    program = APACHE

    def __init__(self, certificate=None, key=None):
        super().__init__()
        self.certificate = certificate
        self.key = key
        if certificate is not None:
            self.scheme = "https"

    def command(self, conf):
        return [self.program, "-DFOREGROUND", "-f", str(conf)]

    def configuration(self):
        tls = self.certificate is not None
        return APACHE_CONF.format(
            modules=APACHE_MODULES, port=self.port, work=self.work, root=self.root,
            user=self.user_line("User %s\nGroup www-data"),
            tls_modules=APACHE_TLS_MODULES.format(modules=APACHE_MODULES) if tls else "",
            tls=APACHE_TLS.format(certificate=self.certificate, key=self.key,
                                  work=self.work) if tls else "")


class Nginx(Real_Server):
    program = NGINX

    def command(self, conf):
        return [self.program, "-p", str(self.work), "-c", str(conf), "-e",
                str(self.work / "error.log")]

    def configuration(self):
        return NGINX_CONF.format(port=self.port, work=self.work, root=self.root,
                                 user=self.user_line("user %s;"))


class Lighttpd(Real_Server):
    program = LIGHTTPD

    def command(self, conf):
        return [self.program, "-D", "-f", str(conf), "-m", LIGHTTPD_MODULES]

    def configuration(self):
        return LIGHTTPD_CONF.format(port=self.port, work=self.work, root=self.root,
                                    user=self.user_line('server.username = "%s"\n'
                                                        'server.groupname = "www-data"'))


SERVERS = {"apache2": Apache, "nginx": Nginx, "lighttpd": Lighttpd}
