"""Debian's squid on loopback for the end-to-end tests: a memory cache, the stock refresh
pattern, its own directory and configuration, and a lifetime limit."""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

from server_fixtures import stop_process
from update_helpers import closed_port

SQUID = "/usr/sbin/squid"
BASIC_AUTH_HELPER = "/usr/lib/squid/basic_ncsa_auth"
SQUID_LIFETIME = 120
SQUID_CONF = """\
http_port 127.0.0.1:{port}
pid_filename none
cache_mem 8 MB
maximum_object_size_in_memory 1 MB
{refresh}
{access}
http_access deny all
access_log stdio:{work}/access.log
cache_log {work}/cache.log
cache_store_log none
coredump_dir {work}
logfile_rotate 0
netdb_filename none
shutdown_lifetime 0 seconds
visible_hostname norvane-test
pinger_enable off
icp_port 0
htcp_port 0
dns_nameservers 127.0.0.1
"""
OPEN_ACCESS = "http_access allow localhost"
# Basic authentication through squid's own helper, against the passwd file of the instance.
AUTHENTICATED_ACCESS = """\
auth_param basic program {helper} {work}/passwd
auth_param basic realm loopback
acl authenticated proxy_auth REQUIRED
http_access allow localhost authenticated"""


STOCK_REFRESH = "refresh_pattern . 0 20% 4320"


class Squid:
    """Squid on a port of its own. With `users` ({name: password}) every request must carry
    the proxy credentials of one of them, CONNECT included; `refresh` replaces the stock
    refresh pattern. Run as root, squid works as the user "proxy", so its directory and files
    are theirs."""

    def __init__(self, users=None, refresh=STOCK_REFRESH):
        self.work = tempfile.mkdtemp(prefix="norvane-squid-")
        self.port = closed_port()
        access = OPEN_ACCESS
        if users:
            with open(os.path.join(self.work, "passwd"), "w", encoding="utf-8") as out:
                for name, password in users.items():
                    hashed = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"],
                                            input=password, capture_output=True, text=True,
                                            check=True, timeout=30).stdout.strip()
                    out.write("%s:%s\n" % (name, hashed))
            access = AUTHENTICATED_ACCESS.format(helper=BASIC_AUTH_HELPER, work=self.work)
        conf = os.path.join(self.work, "squid.conf")
        with open(conf, "w", encoding="utf-8") as out:
            out.write(SQUID_CONF.format(port=self.port, work=self.work, access=access,
                                        refresh=refresh))
        if os.getuid() == 0:
            proxy_user = pwd.getpwnam("proxy")
            for name in [""] + os.listdir(self.work):
                os.chown(os.path.join(self.work, name), proxy_user.pw_uid, proxy_user.pw_gid)
        with open(os.path.join(self.work, "stderr.txt"), "wb") as err:
            self.proc = subprocess.Popen(
                ["timeout", str(SQUID_LIFETIME), SQUID, "-N", "-f", conf],
                stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("squid did not start")
                time.sleep(0.1)

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    def get(self, url):
        """A plain GET through the cache, as any client without cache headers sends it."""
        opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({"http": "http://" + self.host}))
        with opener.open(url, timeout=10) as answer:
            return answer.read()

    def access_log(self):
        """(method, target, status, user) of each request squid answered, in order."""
        path = os.path.join(self.work, "access.log")
        rows = []
        with open(path, encoding="utf-8", errors="replace") as log:
            for line in log:
                fields = line.split()
                if len(fields) >= 8:
                    rows.append((fields[5], fields[6], fields[3].partition("/")[2], fields[7]))
        return rows

    def stop(self):
        # timeout hands the signal on to squid
        stop_process(self.proc)
        shutil.rmtree(self.work, ignore_errors=True)
