"""The cross-built libraries inside a Windows program, run under Wine: HTTPS with a private CA,
with the Windows certificate store and with a pinned key, HTTP/2 chosen by ALPN against nginx,
zstd, CRC-32 and libcrypto. `make windows-smoke` runs it in a session of scripts/wine-session;
NORVANE_TOOLCHAIN_SMOKE names toolchain_smoke.exe, NORVANE_CROSS_PREFIX the libraries."""

import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "servers"))
import make_certificates  # noqa: E402

SMOKE = os.environ.get("NORVANE_TOOLCHAIN_SMOKE")
PREFIX = os.environ.get("NORVANE_CROSS_PREFIX")
pytestmark = pytest.mark.skipif(
    not (SMOKE and PREFIX and os.environ.get("WINEPREFIX")),
    reason="runs under Wine only: make windows-smoke")

BODY = "toolchain-smoke\n"
# libcurl's codes: no trusted certificate, pinned key differs
CURLE_PEER_FAILED_VERIFICATION = 60
CURLE_SSL_PINNEDPUBKEYNOTMATCH = 90

NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log error;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {dir}/client_body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{trusted} ssl http2;
    ssl_certificate {certificates}/server.pem;
    ssl_certificate_key {certificates}/server.key;
    root {dir}/www;
  }}
  server {{
    listen 127.0.0.1:{self_signed} ssl;
    ssl_certificate {dir}/self-signed.pem;
    ssl_certificate_key {dir}/self-signed.key;
    root {dir}/www;
  }}
}}
"""


def windows_path(path):
    """The path as a Windows program sees it: Wine's drive Z: is the host's /."""
    return "Z:" + str(path).replace("/", "\\")


def smoke(*args):
    done = subprocess.run([os.environ.get("NORVANE_WINE", "wine"), SMOKE, *map(str, args)],
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fields(line):
    return dict(item.split("=", 1) for item in line.split() if "=" in item)


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    """nginx on loopback: one HTTPS port with a certificate of the test's own CA and HTTP/2,
    one with a self-signed certificate. Stops after the module, or by itself after 300 s."""
    work = tmp_path_factory.mktemp("toolchain")
    certificates = make_certificates.make(work / "certificates")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", work / "self-signed.key",
                    "-out", work / "self-signed.pem"], check=True, capture_output=True, timeout=60)
    (work / "www").mkdir()
    (work / "www" / "hello.txt").write_text(BODY)
    ports = {"trusted": free_port(), "self_signed": free_port()}
    (work / "nginx.conf").write_text(NGINX_CONF.format(dir=work, certificates=certificates,
                                                       **ports))
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    process = subprocess.Popen(["timeout", "300", nginx, "-p", str(work), "-c",
                                str(work / "nginx.conf"), "-e", str(work / "error.log")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        for port in ports.values():
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if process.poll() is not None or time.monotonic() > deadline:
                        raise RuntimeError("nginx did not start: %s"
                                           % process.stderr.read().decode(errors="replace"))
                    time.sleep(0.05)
        pins = dict(line.split() for line in (certificates / "pins.txt").read_text().splitlines())
        yield {
            "trusted": "https://127.0.0.1:%d/hello.txt" % ports["trusted"],
            "self_signed": "https://127.0.0.1:%d/hello.txt" % ports["self_signed"],
            "ca": windows_path(certificates / "ca.pem"),
            "ca_host_path": certificates / "ca.pem",
            "other_ca": windows_path(work / "self-signed.pem"),
            "pin": pins["server"],
            "other_pin": pins["rotated"],
        }
    finally:
        process.terminate()
        process.wait(timeout=30)


def test_libraries_are_the_cached_versions_with_their_features():
    code, out, err = smoke("version")
    assert code == 0, err
    lines = out.splitlines()
    built = dict(line.split()[:2] for line in
                 (pathlib.Path(PREFIX) / "versions.txt").read_text().splitlines())
    upstream = {name: re.sub(r"[-+~].*$", "", version) for name, version in built.items()}
    versions = fields(lines[0]) | fields(lines[-1])
    assert versions["curl"] == upstream["curl"]
    assert versions["ssl"] == "OpenSSL/" + upstream["openssl"]
    assert versions["zstd"] == upstream["libzstd"]
    assert versions["deflate"] == upstream["libdeflate"]
    features = lines[1].split("=", 1)[1].split()
    assert {"SSL", "HTTP2", "libz", "IDN", "AsynchDNS"} <= set(features)
    protocols = lines[2].split("=", 1)[1].split()
    assert {"http", "https", "ftp", "ftps"} <= set(protocols)
    assert not {"ldap", "ldaps", "scp", "sftp"} & set(protocols)
    # OpenSSL's configuration directory is an absolute Windows path, not one of the build
    # machine (which Windows would take as a directory on the current drive).
    assert re.fullmatch(r'OPENSSLDIR: "[A-Za-z]:/[^"]*"', lines[3]), lines[3]
    assert PREFIX not in lines[3]


def test_openssl_cannot_load_a_dll():
    # Built without DSO support: nothing in libcrypto or libssl calls LoadLibrary, so no
    # configuration file can make the programs load a provider or engine DLL.
    for archive in ("libcrypto.a", "libssl.a"):
        symbols = subprocess.run(["x86_64-w64-mingw32-nm", pathlib.Path(PREFIX) / "lib" / archive],
                                 capture_output=True, text=True, check=True, timeout=60).stdout
        # The Windows functions an archive calls are listed as its __imp_ symbols.
        assert "__imp_" in symbols, archive
        assert "LoadLibrary" not in symbols, archive


@pytest.mark.parametrize("url, options, code, http", [
    # A private CA given as the CA file; HTTP/2 by ALPN.
    ("trusted", ["--cainfo", "ca"], 0, "2"),
    # No CA bundle is compiled in: without a CA file or the store nothing is trusted.
    ("trusted", [], CURLE_PEER_FAILED_VERIFICATION, None),
    ("self_signed", ["--cainfo", "ca"], CURLE_PEER_FAILED_VERIFICATION, None),
    ("self_signed", ["--native-ca"], CURLE_PEER_FAILED_VERIFICATION, None),
    ("trusted", ["--cainfo", "ca", "--pin", "pin"], 0, "2"),
    ("trusted", ["--cainfo", "ca", "--pin", "other_pin"], CURLE_SSL_PINNEDPUBKEYNOTMATCH, None),
], ids=["private-ca-h2", "nothing-trusted", "self-signed-ca-file", "self-signed-store",
        "pin-matches", "pin-differs"])
def test_https(servers, url, options, code, http):
    args = [servers.get(option, option) if not option.startswith("--") else option
            for option in options]
    status, out, err = smoke("get", servers[url], *args)
    result = fields(out)
    assert int(result["code"]) == code, err
    if code == 0:
        assert result["status"] == "200" and result["http"] == http
        assert result["body"] == BODY.strip()


def test_windows_store_is_trusted_and_a_ca_file_replaces_it(servers):
    # The test's CA goes into this prefix's machine "ROOT" store, where NATIVE_CA reads.
    code, out, err = smoke("add-root", servers["ca"])
    assert code == 0, out + err
    code, out, err = smoke("get", servers["trusted"], "--native-ca")
    assert fields(out)["code"] == "0", err
    # A CA file alone is all that is trusted: the store is not read beside it.
    code, out, err = smoke("get", servers["trusted"], "--cainfo", servers["other_ca"])
    assert int(fields(out)["code"]) == CURLE_PEER_FAILED_VERIFICATION, err
    # NATIVE_CA with a CA file trusts both, so a CA file that is to replace the store must
    # come without NATIVE_CA.
    code, out, err = smoke("get", servers["trusted"], "--native-ca", "--cainfo", servers["other_ca"])
    assert fields(out)["code"] == "0", err


@pytest.mark.parametrize("command, expected", [
    # Each command checks its own round trip or its comparison of two libraries.
    ("zstd", {}),
    ("crc32", {"check": "cbf43926"}),
    # SHA-256 of "abc", the standard's own example
    ("crypto", {"sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                "ed25519": "1", "changed_refused": "1"}),
])
def test_libraries_compute(command, expected):
    code, out, err = smoke(command)
    assert code == 0, out + err
    assert fields(out).items() >= expected.items()
