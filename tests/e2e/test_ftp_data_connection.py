"""FTP in active mode: a data connection that cannot be made, or that comes from another address
than the server's, is a communication error; only the server's 550 makes a file missing."""

import pytest

from update_helpers import install  # noqa: F401 - fixture
from update_helpers import MESSAGE_7, Server_Location, transcript, update, write_list

SERVED = {"a.txt": b"alpha\n", "b.txt": b"bravo\n"}
OLD = {"a.txt": b"old alpha\n", "b.txt": b"old bravo\n"}


# The list file and a.txt come over the session's first two data connections; b.txt's fails.
@pytest.mark.parametrize("mode", ["refuse", "unreachable", "silent", "from"],
                         ids=["active mode refused", "425", "firewall", "from 127.0.0.2"])
def test_a_data_connection_that_fails_is_a_communication_error(norvane, install, make_ftp_server,
                                                               mode):
    location = Server_Location(make_ftp_server())
    write_list(location.root, SERVED)
    for name, data in OLD.items():
        (install.base / name).write_bytes(data)
    location.control({"data_connection": {"mode": mode, "skip": 2}})

    r = update(norvane, install, location, env={"NORVANE_TIMEOUT": "2"})

    assert r.code == 2, r.stdout
    assert r.stdout == transcript(location, "Download file kavrel32.lst . OK",
                                  "Download new file a.txt . OK",
                                  "Download new file b.txt " + MESSAGE_7)
    assert install.base_files() == OLD
    assert install.temp_files().get("b.txt", b"") == b""


def test_data_connections_from_the_server_itself_are_taken(norvane, install, make_ftp_server):
    location = Server_Location(make_ftp_server())
    write_list(location.root, SERVED)
    location.control({"data_connection": {"mode": "from", "address": "127.0.0.1"}})
    r = update(norvane, install, location)
    assert r.code == 0, r.stdout
    assert install.base_files() == SERVED
