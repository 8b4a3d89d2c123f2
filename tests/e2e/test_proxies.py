"""Which requests go through a proxy, by ConnectionType and the environment's proxy variables."""

import pytest

from update_helpers import install  # noqa: F401 - fixture
from update_helpers import write_list

SERVED = {"a.txt": b"alpha\n"}


def proxy_ini(directory, connection_type, proxy, location):
    text = "[General]\nConnectionType=%d\n" % connection_type
    if proxy is not None:
        text += "[Proxy]\nProxy=%s\n" % proxy.host
    (directory / "Norvane.ini").write_text(text + "[UpdateServers]\nurl1=%s\n" % location.url)


# "named" is the proxy of the settings file, "other" one that only the environment names.
@pytest.mark.parametrize("kind", ["http", "ftp"])
@pytest.mark.parametrize("connection_type, env, used", [
    (2, {"no_proxy": "127.0.0.1"}, "named"),
    (2, {"no_proxy": "*"}, "named"),
    (2, {"NO_PROXY": "127.0.0.1", "http_proxy": "other", "ftp_proxy": "other",
         "all_proxy": "other"}, "named"),
    (1, {"http_proxy": "other", "ftp_proxy": "other", "all_proxy": "other"}, None),
    (0, {"http_proxy": "other", "ftp_proxy": "other"}, "other"),
    (0, {"all_proxy": "other"}, "other"),
    (0, {"http_proxy": "other", "ftp_proxy": "other", "no_proxy": "127.0.0.1"}, None),
    (0, {"http_proxy": "other", "ftp_proxy": "other", "no_proxy": "*"}, None),
], ids=["2 no_proxy", "2 no_proxy *", "2 env proxies", "1 env proxies", "0 env proxy",
        "0 all_proxy", "0 no_proxy", "0 no_proxy *"])
def test_only_connection_type_0_reads_the_proxy_environment(norvane, request, tmp_path, install,
                                                            make_proxy, kind, connection_type,
                                                            env, used):
    location = request.getfixturevalue("make_%s_server" % kind)()
    write_list(location.root, SERVED)
    proxies = {"named": make_proxy(), "other": make_proxy()}
    proxy_ini(tmp_path, connection_type, proxies["named"] if connection_type == 2 else None,
              location)
    env = {name: proxies[value].url if value in proxies else value
           for name, value in env.items()}

    r = norvane(*install.args(), env=env)

    assert r.code == 0, r.stdout
    assert install.base_files() == SERVED
    for name, proxy in proxies.items():
        assert bool(proxy.requests()) == (name == used), name
    assert location.requests()
