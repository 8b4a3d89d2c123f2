"""The site proxy's squid configuration as documented (docs/fleet-squid.conf): squid parses it
as it stands, and hosts update through it, run with every worker it names and changed only in
its site lines (port, hosts' network, cache directories): a set that the origin then changes
reaches every host whole, and no answer for the list comes from a cache without asking."""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import ROOT
from squid_proxy import SQUID
from update_helpers import http_location  # noqa: F401 - fixture
from update_helpers import LIST_NAME, files_in, write_list

sys.path.insert(0, str(ROOT / "bench"))
from squid_server import Squid as Site_Squid  # noqa: E402

SITE_CONF = ROOT / "docs" / "fleet-squid.conf"
DAY = 86400
HOSTS = 12
OLD = {"base.vdb": b"base\n" * 9000, "daily.vdb": b"daily, old\n" * 700, "main.vdb": b"m" * 60000}
NEW = dict(OLD, **{"daily.vdb": b"daily, new\n" * 800})


def test_squid_parses_the_documented_configuration():
    done = subprocess.run([SQUID, "-k", "parse", "-f", str(SITE_CONF)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    # The chunk store's rule overrides the origin's times on purpose; squid warns of that.
    complaints = [line for line in done.stderr.splitlines()
                  if re.search(r"WARNING|ERROR|FATAL|unrecognized", line)
                  and "violates HTTP" not in line]
    assert complaints == []


def test_the_fleet_page_shows_the_configuration_as_the_file_has_it():
    shown = "\n".join(("    " + line) if line else "" for line in
                      SITE_CONF.read_text().rstrip("\n").split("\n"))
    assert shown in (ROOT / "docs" / "fleet.md").read_text()


@pytest.fixture
def site_squid():
    if not os.access(SQUID, os.X_OK):
        pytest.fail("squid is missing: scripts/bootstrap installs it")
    if os.geteuid() != 0:
        pytest.skip("squid's workers meet in /run/squid, which only root and squid's user write")
    # Squid's own user must reach its files: a directory of its own, outside pytest's.
    own = tempfile.mkdtemp(prefix="norvane-site-squid-")
    try:
        with Site_Squid(os.path.join(own, "squid"), SITE_CONF, own_root=own, cache_megabytes=100,
                        lifetime=120) as squid:
            yield squid
    finally:
        shutil.rmtree(own, ignore_errors=True)


def hosts_update(norvane, directory, squid, location, phase):
    """HOSTS hosts at once, each with its own directory, through `squid`; their results."""
    def one(n):
        host = directory / ("%s-%02d" % (phase, n))
        (host / "base").mkdir(parents=True)
        (host / "Norvane.ini").write_text(
            "[General]\nConnectionType=2\nApplicationPath=%s\n[Proxy]\nProxy=%s\n"
            "[UpdateServers]\nurl1=%s\n" % (host / "base", squid.proxy, location.url))
        return norvane(cwd=host), files_in(host / "base")

    with concurrent.futures.ThreadPoolExecutor(HOSTS) as pool:
        return list(pool.map(one, range(HOSTS)))


def test_hosts_update_through_the_documented_squid(norvane, tmp_path, site_squid, http_location):
    # As docs/fleet.md asks of the origin; published days ago, so that a cache would hold its
    # copies long by their age alone.
    http_location.control({"*": {"headers": {"Cache-Control": "no-cache"}}})
    write_list(http_location.root, OLD, mtime=int(time.time()) - 10 * DAY)
    for r, installed in hosts_update(norvane, tmp_path, site_squid, http_location, "old"):
        assert r.code == 0, r.stdout
        assert installed == OLD
    before = len(site_squid.access_log())

    # The origin replaces a file under its name, and the list with it.
    write_list(http_location.root, NEW, mtime=int(time.time()) - DAY)
    for r, installed in hosts_update(norvane, tmp_path, site_squid, http_location, "new"):
        assert r.code == 0, r.stdout
        assert installed == NEW
    lists = [code for code, _, _, _, url in site_squid.access_log()[before:]
             if url.endswith("/" + LIST_NAME)]
    assert lists and not [code for code in lists if code.endswith("_HIT")], lists
