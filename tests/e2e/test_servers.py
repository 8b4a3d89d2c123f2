"""Self-tests of the loopback servers: they must behave as the program's
tests assume, or those tests prove nothing."""

import base64
import email.utils
import ftplib
import io
import os
import socket
import urllib.error
import urllib.request

import pytest

from server_fixtures import LIST_NAME, crc32, write_list

MTIME = 1078309230  # Wed, 03 Mar 2004 10:20:30 GMT


def raw_http(port, request, timeout=10):
    """Sends `request` as is and gives (status, headers, body, complete).
    `complete` is False when the read timed out."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(request.encode("latin-1"))
        data = b""
        complete = True
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            complete = False
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines[0] else None
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body, complete


def get10(port, path, extra=""):
    return raw_http(port, "GET %s HTTP/1.0\r\nAccept: application/octet-stream"
                          "\r\n%s\r\n" % (path, extra))


def head10(port, path, extra=""):
    return raw_http(port, "HEAD %s HTTP/1.0\r\nAccept: application/octet-stream"
                          "\r\n%s\r\n" % (path, extra))


# -- HTTP -------------------------------------------------------------------

def test_http_serves_file_with_length_and_time(http_server):
    crcs = write_list(http_server.root, {"a b.bin": b"\x00\x01hello"}, mtime=MTIME)
    status, headers, body, _ = get10(http_server.port, "/a%20b.bin")
    assert status == 200
    assert body == b"\x00\x01hello"
    assert headers["content-length"] == "7"
    assert headers["last-modified"] == "Wed, 03 Mar 2004 10:20:30 GMT"
    listing = (http_server.root / LIST_NAME).read_text()
    assert listing == "+a b.bin,%08x\n" % crcs["a b.bin"]
    assert crcs["a b.bin"] == crc32(b"\x00\x01hello")


def test_http_records_request_line_and_headers_as_sent(http_server):
    (http_server.root / "f").write_bytes(b"x")
    head10(http_server.port, "/f", "User-Agent: Probe 1.0\r\nX-MiXeD: v\r\n")
    (rec,) = http_server.requests()
    assert rec["request_line"] == "HEAD /f HTTP/1.0"
    assert (rec["method"], rec["path"], rec["version"]) == ("HEAD", "/f", "HTTP/1.0")
    assert rec["headers"] == {"Accept": "application/octet-stream",
                              "User-Agent": "Probe 1.0", "X-MiXeD": "v"}


def test_http_head_has_no_body_and_missing_file_is_404(http_server):
    (http_server.root / "f").write_bytes(b"12345")
    status, headers, body, _ = head10(http_server.port, "/f")
    assert (status, headers["content-length"], body) == (200, "5", b"")
    status, headers, _, _ = get10(http_server.port, "/nothing")
    assert status == 404
    assert "last-modified" not in headers
    with pytest.raises(urllib.error.HTTPError) as err:
        urllib.request.urlopen(http_server.url + "nothing", timeout=10)
    assert err.value.code == 404


def test_http_control_status_time_and_length(http_server):
    (http_server.root / "f").write_bytes(b"data")
    http_server.control({
        "/f": {"status": 403, "body": "go away"},
        "/g": {"content": "literal", "last_modified": None, "no_content_length": True},
        "/h": {"head_status": 404, "last_modified": "Wed, 03 Mar 2004 10:20:30 GMT"},
    })
    status, _, body, _ = get10(http_server.port, "/f")
    assert (status, body) == (403, b"go away")
    status, headers, body, _ = get10(http_server.port, "/g")
    assert (status, body) == (200, b"literal")
    assert "content-length" not in headers and "last-modified" not in headers
    status, headers, _, _ = head10(http_server.port, "/h")
    assert status == 404
    assert headers["last-modified"] == "Wed, 03 Mar 2004 10:20:30 GMT"
    # GET of the same path is not affected by head_status
    (http_server.root / "h").write_bytes(b"hh")
    status, headers, body, _ = get10(http_server.port, "/h")
    assert (status, body) == (200, b"hh")
    assert headers["last-modified"] == "Wed, 03 Mar 2004 10:20:30 GMT"


def test_http_control_is_reread_and_star_applies_everywhere(http_server):
    (http_server.root / "f").write_bytes(b"data")
    assert get10(http_server.port, "/f")[0] == 200
    http_server.control({"*": {"status": 500}})
    assert get10(http_server.port, "/f")[0] == 500
    assert get10(http_server.port, "/other")[0] == 500
    http_server.control({})
    assert get10(http_server.port, "/f")[0] == 200


def test_http_close_after_gives_short_body(http_server):
    (http_server.root / "big").write_bytes(b"z" * 100000)
    http_server.control({"/big": {"close_after": 1000}})
    status, headers, body, complete = get10(http_server.port, "/big")
    assert status == 200 and complete
    assert headers["content-length"] == "100000"
    assert body == b"z" * 1000


def test_http_redirect_and_redirect_loop(http_server):
    (http_server.root / "target").write_bytes(b"here")
    http_server.control({"/from": {"redirect": "/target"},
                         "/a": {"redirect": "/b"}, "/b": {"redirect": "/a"}})
    status, headers, _, _ = get10(http_server.port, "/from")
    assert (status, headers["location"]) == (302, "/target")
    with urllib.request.urlopen(http_server.url + "from", timeout=10) as resp:
        assert resp.read() == b"here"
    with pytest.raises(urllib.error.HTTPError) as err:
        urllib.request.urlopen(http_server.url + "a", timeout=10)
    assert err.value.code == 302
    paths = [r["path"] for r in http_server.requests()]
    assert paths.count("/a") >= 2 and paths.count("/b") >= 2


def test_http_stall_after_some_bytes(http_server):
    # The server holds the rest back for an hour: the client's short read
    # time-out is what ends this, never a race with the server.
    (http_server.root / "f").write_bytes(b"q" * 5000)
    http_server.control({"/f": {"stall_after": 300}})
    with socket.create_connection(("127.0.0.1", http_server.port), timeout=10) as sock:
        sock.sendall(b"GET /f HTTP/1.0\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < 300:
            chunk = sock.recv(65536)
            assert chunk
            data += chunk
        sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            sock.recv(65536)
    assert data.partition(b"\r\n\r\n")[2] == b"q" * 300


def test_http_stall_before_answer(http_server):
    (http_server.root / "f").write_bytes(b"q")
    http_server.control({"/f": {"stall": 3600}})
    status, _, body, complete = raw_http(http_server.port, "GET /f HTTP/1.0\r\n\r\n",
                                         timeout=0.5)
    assert (status, body, complete) == (None, b"", False)
    http_server.control({})
    assert get10(http_server.port, "/f")[0] == 200


def test_http_basic_auth(make_http_server):
    server = make_http_server(auth="joe:s3cret")
    (server.root / "f").write_bytes(b"secret data")
    status, headers, _, _ = get10(server.port, "/f")
    assert status == 401
    assert headers["www-authenticate"].startswith("Basic")
    wrong = base64.b64encode(b"joe:wrong").decode()
    assert get10(server.port, "/f", "Authorization: Basic %s\r\n" % wrong)[0] == 401
    right = base64.b64encode(b"joe:s3cret").decode()
    status, _, body, _ = get10(server.port, "/f", "Authorization: Basic %s\r\n" % right)
    assert (status, body) == (200, b"secret data")


def test_http_time_follows_file_mtime(http_server):
    path = http_server.root / "f"
    path.write_bytes(b"x")
    os.utime(path, (MTIME + 86400, MTIME + 86400))
    _, headers, _, _ = head10(http_server.port, "/f")
    assert email.utils.parsedate_to_datetime(headers["last-modified"]).timestamp() \
        == MTIME + 86400


def test_servers_stop_on_sigterm(make_http_server, make_ftp_server, make_proxy):
    for server in (make_http_server(), make_ftp_server(), make_proxy()):
        assert server.running()
        assert server.stop() == 0


def test_servers_stop_by_idle_and_lifetime_limits(make_http_server, make_ftp_server):
    idle = make_http_server(idle=0.5)
    assert idle.proc.wait(timeout=60) == 0
    ftp = make_ftp_server(idle=0.5)
    assert ftp.proc.wait(timeout=60) == 0
    # requests keep it from going idle, the lifetime still ends it
    busy = make_http_server(lifetime=1, idle=0)
    while busy.running():
        try:
            get10(busy.port, "/")
        except (OSError, IndexError, ValueError):
            pass  # it may go away in the middle of an answer
    assert busy.proc.wait(timeout=60) == 0
    assert busy.requests()


# -- FTP --------------------------------------------------------------------

def ftp_connect(server, user="", password=""):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.port, timeout=10)
    ftp.login(user, password)
    ftp.set_pasv(False)
    return ftp


def retr(ftp, name):
    out = io.BytesIO()
    ftp.retrbinary("RETR " + name, out.write)
    return out.getvalue()


def test_ftp_anonymous_active_mode_records_commands(ftp_server):
    write_list(ftp_server.root, {"one.bin": b"\x01" * 3000, "with blank.txt": b"b"},
               mtime=MTIME)
    ftp = ftp_connect(ftp_server)
    ftp.voidcmd("TYPE I")
    assert ftp.sendcmd("MDTM one.bin") == "213 20040303102030"
    assert ftp.size("one.bin") == 3000
    assert retr(ftp, "one.bin") == b"\x01" * 3000
    assert retr(ftp, "with blank.txt") == b"b"
    assert retr(ftp, LIST_NAME).startswith(b"+one.bin,")
    ftp.quit()
    cmds = ftp_server.commands()
    assert cmds[0] == ("USER", "anonymous")
    assert ("TYPE", "I") in cmds
    assert ("RETR", "with blank.txt") in cmds
    ports = [arg for cmd, arg in cmds if cmd == "PORT"]
    assert len(ports) == 3 and all(p.startswith("127,0,0,1,") for p in ports)
    assert not any(cmd in ("PASV", "EPSV") for cmd, _ in cmds)


def test_ftp_active_mode_by_eprt(ftp_server):
    ftp_server.root.joinpath("f").write_bytes(b"by eprt")
    ftp = ftp_connect(ftp_server)
    ftp.voidcmd("TYPE I")
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(10)
        port = listener.getsockname()[1]
        assert ftp.sendcmd("EPRT |1|127.0.0.1|%d|" % port).startswith("200")
        assert ftp.sendcmd("RETR f")[:1] == "1"  # 125 or 150
        conn, _ = listener.accept()
        with conn:
            data = b""
            while chunk := conn.recv(65536):
                data += chunk
    assert ftp.voidresp().startswith("226")
    assert data == b"by eprt"
    ftp.quit()
    assert ("EPRT", "|1|127.0.0.1|%d|" % port) in ftp_server.commands()


def test_ftp_user_login_and_read_only(make_ftp_server):
    server = make_ftp_server(user="anna:pw1", anonymous=False)
    (server.root / "f").write_bytes(b"for anna")
    with pytest.raises(ftplib.error_perm, match="^530"):
        ftp_connect(server)
    with pytest.raises(ftplib.error_perm, match="^530"):
        ftp_connect(server, "anna", "wrong")
    ftp = ftp_connect(server, "anna", "pw1")
    assert retr(ftp, "f") == b"for anna"
    with pytest.raises(ftplib.error_perm, match="^550"):
        ftp.storbinary("STOR new", io.BytesIO(b"x"))
    ftp.quit()
    assert not (server.root / "new").exists()
    assert ("PASS", "pw1") in server.commands()


def test_ftp_refused_login(make_ftp_server):
    server = make_ftp_server(user="anna:pw1", refuse_login=True)
    for user, password in (("", ""), ("anna", "pw1")):
        with pytest.raises(ftplib.error_perm, match="^530"):
            ftp_connect(server, user, password)


def test_ftp_vanished_file_and_cut_transfer(ftp_server):
    ftp_server.root.joinpath("gone").write_bytes(b"listed")
    ftp_server.root.joinpath("long").write_bytes(b"L" * 200000)
    ftp_server.control({"vanish": ["gone"], "close_after": {"long": 1000}})
    ftp = ftp_connect(ftp_server)
    ftp.voidcmd("TYPE I")
    assert "gone" in ftp.nlst()
    with pytest.raises(ftplib.error_perm, match="^550"):
        retr(ftp, "gone")
    out = io.BytesIO()
    with pytest.raises(ftplib.error_temp, match="^426"):
        ftp.retrbinary("RETR long", out.write)
    assert out.getvalue() == b"L" * 1000
    # the control connection survives; a change of the control file counts
    ftp_server.control({})
    assert retr(ftp, "gone") == b"listed"
    assert len(retr(ftp, "long")) == 200000
    ftp.quit()


# -- proxy ------------------------------------------------------------------

def via_proxy(proxy, url, method="GET", headers=None):
    opener = urllib.request.build_opener(
        urllib.request.ProxyHandler({"http": proxy.url, "ftp": proxy.url}))
    request = urllib.request.Request(url, method=method, headers=headers or {})
    return opener.open(request, timeout=10)


def test_proxy_forwards_http_and_records(proxy_server, http_server):
    (http_server.root / "f").write_bytes(b"origin data")
    with via_proxy(proxy_server, http_server.url + "f",
                   headers={"Accept": "application/octet-stream"}) as resp:
        assert resp.status == 200
        assert resp.read() == b"origin data"
        assert resp.headers["Last-Modified"]
    (seen,) = proxy_server.requests()
    assert seen["request_line"] == "GET %sf HTTP/1.1" % http_server.url
    assert seen["headers"]["Accept"] == "application/octet-stream"
    (origin,) = http_server.requests()
    assert origin["path"] == "/f"
    assert origin["headers"]["Accept"] == "application/octet-stream"


def test_proxy_relays_http10_and_short_bodies(proxy_server, http_server):
    (http_server.root / "f").write_bytes(b"k" * 50000)
    http_server.control({"/f": {"close_after": 10}})
    status, headers, body, complete = raw_http(
        proxy_server.port, "GET %sf HTTP/1.0\r\n\r\n" % http_server.url)
    assert (status, headers["content-length"], body, complete) == \
        (200, "50000", b"k" * 10, True)
    assert http_server.requests()[0]["request_line"] == "GET /f HTTP/1.0"


def test_proxy_demands_basic_auth(make_proxy, http_server):
    proxy = make_proxy(auth="pu:ppw")
    (http_server.root / "f").write_bytes(b"x")
    status, headers, _, _ = raw_http(
        proxy.port, "GET %sf HTTP/1.0\r\n\r\n" % http_server.url)
    assert status == 407
    assert headers["proxy-authenticate"] == 'Basic realm="x"'
    token = base64.b64encode(b"pu:ppw").decode()
    status, _, body, _ = raw_http(
        proxy.port, "GET %sf HTTP/1.0\r\nProxy-Authorization: Basic %s\r\n\r\n"
        % (http_server.url, token))
    assert (status, body) == (200, b"x")
    assert proxy.requests()[1]["headers"]["Proxy-Authorization"] == "Basic " + token
    # the credentials stay with the proxy
    assert "Proxy-Authorization" not in http_server.requests()[0]["headers"]


def test_proxy_refuses_other_hosts(proxy_server):
    status, _, _, _ = raw_http(proxy_server.port,
                               "GET http://192.0.2.1/f HTTP/1.0\r\n\r\n")
    assert status == 403


def test_proxy_serves_ftp(proxy_server, make_ftp_server):
    ftp = make_ftp_server(user="fu:fpw")
    (ftp.root / "file one").write_bytes(b"ftp bytes")
    os.utime(ftp.root / "file one", (MTIME, MTIME))
    status, headers, body, _ = raw_http(
        proxy_server.port, "GET %sfile%%20one HTTP/1.0\r\n\r\n" % ftp.url)
    assert (status, body) == (200, b"ftp bytes")
    assert headers["last-modified"] == "Wed, 03 Mar 2004 10:20:30 GMT"
    assert headers["content-length"] == "9"
    status, headers, body, _ = raw_http(
        proxy_server.port, "HEAD %sfile%%20one HTTP/1.0\r\n\r\n"
        % ftp.url_with("fu", "fpw"))
    assert (status, body) == (200, b"")
    assert headers["last-modified"] == "Wed, 03 Mar 2004 10:20:30 GMT"
    status, _, _, _ = raw_http(
        proxy_server.port, "GET %smissing HTTP/1.0\r\n\r\n" % ftp.url)
    assert status == 404
    cmds = ftp.commands()
    assert ("USER", "anonymous") in cmds and ("USER", "fu") in cmds
    assert ("RETR", "file one") in cmds
    assert any(cmd == "PORT" for cmd, _ in cmds)


def test_refusing_proxy_closes_without_answer(make_proxy):
    proxy = make_proxy(refuse=True)
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as sock:
        try:
            sock.sendall(b"GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n")
            answer = sock.recv(100)
        except ConnectionResetError:
            # the close may overtake the request; then the peer resets
            answer = b""
    assert answer == b""
    assert proxy.requests()[0]["refused"] is True
