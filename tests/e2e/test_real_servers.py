"""Debian's own servers as locations: HTTPS through apache2's mod_ssl (the certificate checks
held to the same), and a partial download continued by nginx, apache2 and lighttpd, each of
which must answer its request for the rest with the rest."""

import json
import random
import subprocess
import time

import pytest

from make_certificates import CERTIFICATES, read_pins
from real_servers import SERVERS
from server_fixtures import stop_process
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (MESSAGE_7, MTIME, Server_Location, closed_port, transcript,
                            write_ini, write_list)

SERVED = {"a.txt": b"alpha over TLS\n"}
FALLBACK = {"a.txt": b"alpha from the next location\n"}
OK_LINES = ["Download file kavrel32.lst . OK", "Download new file a.txt . OK"]


@pytest.fixture
def real_server():
    """real_server(kind, **options) -> a started server of that kind, stopped at the end."""
    started = []

    def start(kind, files, **options):
        server = SERVERS[kind](**options)
        started.append(server)
        write_list(server.root, files, mtime=MTIME)
        server.publish()
        return server.start()

    yield start
    for server in started:
        server.stop()


def trust_section(**keys):
    return "[Trust]\n" + "".join("%s=%s\n" % item for item in keys.items())


# -- HTTPS through apache2 ---------------------------------------------------------------------

@pytest.mark.parametrize("certificate, trust, accepted", [
    ("server", {"CaFile": "{ca}"}, True),
    ("expired", {"CaFile": "{ca}"}, False),
    ("other-name", {"CaFile": "{ca}"}, False),
    ("server", {"CaFile": "{ca}", "PinnedKeys": "{server}"}, True),
    ("server", {"CaFile": "{ca}", "PinnedKeys": "{rotated}"}, False),
], ids=["own CA", "expired", "other name", "pin", "wrong pin"])
def test_https_from_apache_with_its_certificate_checked(
        norvane, tmp_path, install, real_server, make_http_server, certificates, certificate,
        trust, accepted):
    key = CERTIFICATES[certificate][0]
    apache = real_server("apache2", SERVED, certificate=certificates / (certificate + ".pem"),
                         key=certificates / (key + ".key"))
    fallback = Server_Location(make_http_server())
    write_list(fallback.root, FALLBACK)
    values = dict(read_pins(certificates), ca=certificates / "ca.pem")
    write_ini(tmp_path, servers=[apache.url, fallback.url],
              extra=trust_section(**{k: v.format(**values) for k, v in trust.items()}))

    r = norvane(*install.args())

    assert r.code == 0, r.stdout + apache.log("error.log")
    if accepted:
        assert r.stdout == transcript(apache, *OK_LINES)
        assert install.base_files() == SERVED
    else:
        assert r.stdout == (transcript(apache, "Download file kavrel32.lst " + MESSAGE_7)
                            + "Update from %s\n" % fallback.url
                            + "".join(line + "\n" for line in OK_LINES))
        assert install.base_files() == FALLBACK
    apache.stop()
    # Refused certificates never reach a request.
    assert len(apache.requests()) == (4 if accepted else 0)


def test_no_alpn_is_offered_for_http1_requests(norvane, tmp_path, install, certificates):
    """A TLS server that knows only http/1.1 sees no ALPN offer at all: the one for http/1.0
    that libcurl would make is what apache2 and IIS end the handshake for."""
    root = tmp_path / "www"
    write_list(root, SERVED, mtime=MTIME)
    port = closed_port()
    out = tmp_path / "s_server.txt"
    with open(out, "wb") as sink:
        # -WWW serves the files of its directory, one connection after the other.
        server = subprocess.Popen(
            ["timeout", "60", "openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-WWW",
             "-alpn", "http/1.1", "-cert", str(certificates / "server.pem"),
             "-key", str(certificates / "server.key")],
            cwd=root, stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 20
        while b"ACCEPT" not in out.read_bytes():
            assert server.poll() is None and time.monotonic() < deadline, out.read_text()
            time.sleep(0.05)
        url = "https://127.0.0.1:%d/" % port
        write_ini(tmp_path, servers=[url], extra=trust_section(CaFile=certificates / "ca.pem"))

        r = norvane("-st", *install.args())
    finally:
        stop_process(server)

    said = out.read_text(errors="replace")
    assert r.code == 0, r.stdout + said
    assert install.base_files() == SERVED
    assert "ALPN" not in said, said


# -- Ranges from nginx, apache2 and lighttpd ---------------------------------------------------

BIG = random.Random(23).randbytes(300000)
RESUMED = {"big.vdb": BIG, "small.vdb": b"small" * 200}
BROKEN_AT = 100000


@pytest.mark.parametrize("transfers", [1, 16])
@pytest.mark.parametrize("kind", ["nginx", "apache2", "lighttpd"])
def test_a_partial_is_continued_by_each_of_debians_servers(
        norvane, tmp_path, install, real_server, make_http_server, kind, transfers):
    # A first run breaks off in big.vdb at the project's server, which sends no ETag here, so
    # that the partial's note holds what all of them send alike: the Last-Modified date.
    first = make_http_server(control={"*": {"etag": None},
                                      "/big.vdb": {"close_after": BROKEN_AT, "method": "GET"}})
    write_list(first.root, RESUMED, mtime=MTIME)
    settings = "[Transfer]\nResume=1\nTransfers=%d\n" % transfers
    write_ini(tmp_path, servers=[first.url], extra=settings)
    assert norvane(*install.args()).code == 2
    assert len((install.temp / "big.vdb").read_bytes()) == BROKEN_AT

    server = real_server(kind, RESUMED)
    write_ini(tmp_path, servers=[server.url], extra=settings)
    report = tmp_path / "report.json"

    r = norvane("-rp", str(report), *install.args())

    assert r.code == 0, r.stdout
    assert install.base_files() == RESUMED
    entries = {e["name"]: e for e in json.loads(report.read_text())["entries"]}
    # Only the rest came.
    assert entries["big.vdb"]["bytes"] == len(BIG) - BROKEN_AT
    server.stop()
    gets = [q for q in server.requests() if q[:2] == ("GET", "/big.vdb")]
    assert [(protocol, status) for _, _, protocol, status in gets] == [("HTTP/1.1", 206)]
    # A request for a whole file keeps the request line it always had; one for a part (here
    # also a file a transfer ahead had whole before the break) is HTTP/1.1.
    for _, path, protocol, status in server.requests():
        assert (protocol == "HTTP/1.1") == (status in (206, 416)), (path, protocol, status)
