"""HTTPS locations: the server's certificate and host name are verified against the system's CAs
or CaFile and its key against PinnedKeys, and a failure is a communication error of that
location; redirects never lead from HTTPS to plain HTTP; through a proxy HTTPS goes by CONNECT.

The TLS server is the project's HTTP test server with Python's ssl module (OpenSSL) around its
connections: a real TLS stack, and the same scripted behaviour and request record as over plain
HTTP, so that redirects and refused connections can be checked from the server's side too."""

import os

import pytest

from make_certificates import read_pins
from squid_proxy import SQUID, Squid
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (BANNER, MESSAGE_7, Server_Location, closed_port, transcript,
                            write_ini, write_list)

SERVED = {"a.txt": b"alpha over TLS\n"}
FALLBACK = {"a.txt": b"alpha from the next location\n"}
OK_LINES = ["Download file kavrel32.lst . OK", "Download new file a.txt . OK"]


def trust_section(**keys):
    return "[Trust]\n" + "".join("%s=%s\n" % item for item in keys.items())


@pytest.fixture
def fallback(make_http_server):
    """A plain HTTP location with other files, tried after the HTTPS one."""
    location = Server_Location(make_http_server())
    write_list(location.root, FALLBACK)
    return location


@pytest.mark.parametrize("certificate, trust, accepted", [
    ("server", {"CaFile": "{ca}"}, True),
    ("server", {}, False),
    ("expired", {"CaFile": "{ca}"}, False),
    ("other-name", {"CaFile": "{ca}"}, False),
    ("server", {"CaFile": "{ca}", "PinnedKeys": "{server}"}, True),
    ("server", {"CaFile": "{ca}", "PinnedKeys": "{rotated}"}, False),
    ("rotated", {"CaFile": "{ca}", "PinnedKeys": "{server};{rotated}"}, True),
    ("rotated", {"CaFile": "{ca}", "PinnedKeys": "{server}"}, False),
], ids=["own CA", "system CAs only", "expired", "other name", "pin", "wrong pin",
        "pins across a key change", "old pin after a key change"])
def test_a_certificate_that_fails_is_a_communication_error_of_its_location(
        norvane, tmp_path, install, make_https_server, certificates, fallback, certificate,
        trust, accepted):
    https = Server_Location(make_https_server(certificate=certificate))
    write_list(https.root, SERVED)
    values = dict(read_pins(certificates), ca=certificates / "ca.pem")
    write_ini(tmp_path, servers=[https.url, fallback.url],
              extra=trust_section(**{k: v.format(**values) for k, v in trust.items()}))

    r = norvane(*install.args())

    assert r.code == 0, r.stdout
    if accepted:
        assert r.stdout == transcript(https, *OK_LINES)
        assert install.base_files() == SERVED
    else:
        assert r.stdout == (transcript(https, "Download file kavrel32.lst " + MESSAGE_7)
                            + "Update from %s\n" % fallback.url
                            + "".join(line + "\n" for line in OK_LINES))
        assert install.base_files() == FALLBACK
        # The certificate was refused before a request could be sent.
        assert https.requests() == []


@pytest.mark.parametrize("start, target, code", [
    ("https", "http", 11),
    ("http", "https", 0),
], ids=["https down to http", "http up to https"])
def test_a_redirect_never_leaves_https_for_http(norvane, tmp_path, install, make_http_server,
                                                make_https_server, certificates, start, target,
                                                code):
    servers = {"http": make_http_server(), "https": make_https_server()}
    for server in servers.values():
        write_list(server.root, SERVED)
    origin, elsewhere = Server_Location(servers[start]), servers[target]
    origin.control({"*": {"redirect": elsewhere.url + "kavrel32.lst"},
                    "/a.txt": {"redirect": elsewhere.url + "a.txt"}})
    write_ini(tmp_path, servers=[origin.url], extra=trust_section(CaFile=certificates / "ca.pem"))

    r = norvane(*install.args())

    assert r.code == code, r.stdout
    if code == 0:
        assert r.stdout == transcript(origin, *OK_LINES)
        assert install.base_files() == SERVED
        assert [q["path"] for q in elsewhere.requests() if q["method"] == "GET"] == [
            "/kavrel32.lst", "/a.txt"]
    else:
        assert r.stdout == transcript(origin, "Download file kavrel32.lst " + MESSAGE_7)
        assert install.base_files() == {}
        assert elsewhere.requests() == []


def test_an_https_location_is_shown_as_it_is_with_its_password_masked(
        norvane, tmp_path, install, make_https_server, certificates):
    https = make_https_server(auth="reader:Se@cret")
    write_list(https.root, SERVED)
    url = https.url_with("reader", "Se%40cret")
    shown = "https://reader:***@%s/" % https.host
    (tmp_path / "Norvane.ini").write_text(
        "[General]\nConnectionType=1\n" + trust_section(CaFile=certificates / "ca.pem"))

    conf = norvane("-url", url, "-conf")
    run = norvane("-url", url.rstrip("/"), *install.args())

    assert conf.code == 0
    assert "\n!URL: %s\n" % shown in conf.stdout
    assert run.code == 0, run.stdout
    assert run.stdout == BANNER + "Update from %s\n" % shown + "".join(l + "\n" for l in OK_LINES)
    assert "Se@cret" not in conf.stdout + run.stdout + run.log


# -- through a proxy -----------------------------------------------------------------------------

PROXY_USER, PROXY_PASSWORD = "keeper", "Proxy-Pw"


@pytest.fixture(scope="module")
def guarded_squid():
    if not os.access(SQUID, os.X_OK):
        pytest.fail("squid is missing: scripts/bootstrap installs it")
    squid = Squid(users={PROXY_USER: PROXY_PASSWORD})
    yield squid
    squid.stop()


@pytest.mark.parametrize("connection_type, credentials, code", [
    (2, True, 0),
    (2, False, 11),
    (0, True, 0),
], ids=["named proxy", "named proxy without credentials", "https_proxy"])
def test_https_goes_through_a_proxy_by_connect_with_its_credentials(
        norvane, tmp_path, install, make_https_server, certificates, guarded_squid,
        connection_type, credentials, code):
    https = Server_Location(make_https_server())
    write_list(https.root, SERVED)
    proxy = "[Proxy]\nProxy=%s\n" % guarded_squid.host if connection_type == 2 else "[Proxy]\n"
    if credentials:
        proxy += "User=%s\nPassword=%s\n" % (PROXY_USER, PROXY_PASSWORD)
    (tmp_path / "Norvane.ini").write_text(
        "[General]\nConnectionType=%d\n[UpdateServers]\nurl1=%s\n" % (connection_type, https.url)
        + proxy + trust_section(CaFile=certificates / "ca.pem"))
    # Mode 0 takes https_proxy for HTTPS; http_proxy, which leads nowhere, is for HTTP.
    env = {"https_proxy": "http://" + guarded_squid.host,
           "http_proxy": "http://127.0.0.1:%d" % closed_port()} if connection_type == 0 else {}

    r = norvane(*install.args(), env=env)

    assert r.code == code, r.stdout
    tunnels = [row for row in guarded_squid.access_log() if row[1] == https.server.host]
    if code == 0:
        assert r.stdout == transcript(https, *OK_LINES)
        assert install.base_files() == SERVED
        # The requests went through the tunnel, unseen by the proxy.
        assert {row[0] for row in tunnels} == {"CONNECT"}
        assert tunnels[-1][2] == "200" and tunnels[-1][3] == PROXY_USER
        assert [q["path"] for q in https.requests()] == ["/kavrel32.lst", "/kavrel32.lst",
                                                        "/a.txt", "/a.txt"]
    else:
        assert r.stdout == transcript(https, "Download file kavrel32.lst " + MESSAGE_7)
        assert https.requests() == []
        assert tunnels and all(row[2] == "407" for row in tunnels)


def test_several_transfers_at_once_verify_each_connection_as_the_list_does(
        norvane, tmp_path, install, make_https_server, certificates):
    """The handles that fetch ahead carry the location's own TLS settings: without the CA of
    CaFile and the pin every one of them would refuse the server's certificate."""
    https = Server_Location(make_https_server())
    files = {"f%02d.vdb" % i: bytes([i]) * (3000 * i + 1) for i in range(24)}
    write_list(https.root, files)
    pins = read_pins(certificates)
    write_ini(tmp_path, servers=[https.url],
              extra=trust_section(CaFile=certificates / "ca.pem", PinnedKeys=pins["server"])
              + "[Transfer]\nTransfers=8\n")

    r = norvane(*install.args())

    assert r.code == 0, r.stdout
    assert install.base_files() == files
    # Several connections were verified, not the list's one alone.
    assert len({q["connection"] for q in https.requests()}) > 1
