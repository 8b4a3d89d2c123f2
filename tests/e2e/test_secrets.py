"""No configured password, of the location or of the proxy, is ever printed or written."""

import pathlib
import urllib.parse

import pytest

from update_helpers import install  # noqa: F401 - fixture
from update_helpers import write_list

PROXY_USER, PROXY_PASSWORD = "keeper", "Proxy-Pw/5?#@"
USER = "reader"


def written_files(directory):
    """Every file below `directory` except the settings file the test wrote."""
    return [p for p in pathlib.Path(directory).rglob("*")
            if p.is_file() and p.name != "Norvane.ini"]


# Each location holds its password as typed: raw, so that it may end the URL's authority early,
# or percent-encoded, as a URL that works carries it.
@pytest.mark.parametrize("template, password, code", [
    ("http://{user}:{encoded}@{host}/", "Se@cr/et?1#", 0),
    ("HTTP://{user}:{password}@{host}/", "Capital-Pw", None),
    ("http://{user}:{password}@{host}/", "sl/ash", 255),
    ("http://{user}:{password}@{host}/", "qu?es#tion", 255),
    ("ftp://{user}:{password}@{host}:99999/", "bad-port", 255),
], ids=["encoded", "capital scheme", "slash", "query and fragment", "no parse"])
def test_no_password_reaches_the_console_the_log_or_a_file(norvane, tmp_path, install,
                                                           make_http_server, make_proxy,
                                                           template, password, code):
    origin = make_http_server(auth="%s:%s" % (USER, password))
    write_list(origin.root, {"a.txt": b"alpha\n"})
    proxy = make_proxy(auth="%s:%s" % (PROXY_USER, PROXY_PASSWORD))
    url = template.format(user=USER, password=password, host=origin.host,
                          encoded=urllib.parse.quote(password, safe=""))
    (tmp_path / "Norvane.ini").write_text(
        "[General]\nConnectionType=2\n[Proxy]\nProxy=%s\nUser=%s\nPassword=%s\n"
        "[UpdateServers]\nurl1=%s\n" % (proxy.host, PROXY_USER, PROXY_PASSWORD, url))

    shown = norvane("-url", url, "-conf")
    run = norvane("-url", url, "-sl", *install.args())

    assert shown.code == 0
    if code is not None:
        assert run.code == code, run.stdout
    if code == 0:
        assert install.base_files()["a.txt"] == b"alpha\n"
        assert any(q["headers"].get("Proxy-Authorization") for q in proxy.requests())
    secrets = {password, urllib.parse.quote(password, safe=""), PROXY_PASSWORD}
    texts = {"console": shown.stdout + shown.stderr + run.stdout + run.stderr}
    texts.update({str(p): p.read_bytes().decode("latin-1") for p in written_files(tmp_path)})
    assert str(tmp_path / "Norvane.log") in texts
    for where, text in texts.items():
        for secret in secrets:
            assert secret not in text, "%r in %s:\n%s" % (secret, where, text)
    assert ":***@" in shown.stdout and ":***@" in run.stdout
