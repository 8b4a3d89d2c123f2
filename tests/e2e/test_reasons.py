"""-vr: after each "communication error" and "can't find this file" a line says why, in the
client's words; without it the transcript is unchanged."""

import pytest

from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (LIST_NAME, MESSAGE_7, MESSAGE_8, Server_Location, closed_port,
                            update, write_list)


def with_reason(transcript, message, reason):
    """`transcript` with the reason line right after the message's own line."""
    at = transcript.index(message)
    cut = at + len(message.rstrip("\n")) + 1
    return transcript[:cut] + "Reason: " + reason + "\n" + transcript[cut:]


def assert_reason(norvane, install, location, message, reason_start, code, env=None):
    plain = update(norvane, install, location, env=env)
    reasoned = update(norvane, install, location, "-vr", env=env)
    assert plain.code == reasoned.code == code
    line = next(l for l in reasoned.stdout.splitlines() if l.startswith("Reason: "))
    starts = (reason_start,) if isinstance(reason_start, str) else reason_start
    assert any(line.startswith("Reason: " + start) for start in starts), line
    assert reasoned.stdout == with_reason(plain.stdout, message, line[len("Reason: "):])
    assert reasoned.log.endswith(reasoned.stdout)


@pytest.mark.parametrize("kind, options, control, message, reason", [
    ("http", {}, {"/kavrel32.lst": {"close_after": 10}}, MESSAGE_7, "the connection broke"),
    ("http", {}, {"/kavrel32.lst": {"stall": 3600}}, MESSAGE_7, "time-out after 2 s"),
    ("http", {}, {"/kavrel32.lst": {"redirect": "/loop"}, "/loop": {"redirect": "/kavrel32.lst"}},
     MESSAGE_7, "redirect refused"),
    ("http", {}, {"/kavrel32.lst": {"redirect": "ftp://127.0.0.1/x"}}, MESSAGE_7,
     "redirect refused"),
    ("http", {}, {"/kavrel32.lst": {"status": 403}}, MESSAGE_8, "HTTP status 403"),
    ("http", {}, {"/kavrel32.lst": {"status": 503}}, MESSAGE_8, "HTTP status 503"),
    ("ftp", {"refuse_login": True}, {}, MESSAGE_7, "FTP answer 530"),
    ("ftp", {}, {"vanish": [LIST_NAME]}, MESSAGE_8, "FTP answer 550"),
    # Whether the client sees the data connection or the server's 426 first is up to timing.
    ("ftp", {}, {"close_after": {LIST_NAME: 10}}, MESSAGE_7,
     ("the connection broke", "the FTP data connection could not be made")),
    # Another kind of server on the port: no status line at all.
    ("http", {}, {"/kavrel32.lst": {"raw": "SSH-2.0-OpenSSH_9.2p1\r\n"}}, MESSAGE_7,
     "not an HTTP answer"),
], ids=["http cut", "stall", "redirect loop", "redirect to ftp", "403", "503",
        "ftp login refused", "ftp vanished", "ftp cut", "not http"])
def test_list_stage_failures_say_why(norvane, request, install, kind, options, control, message,
                                     reason):
    location = Server_Location(request.getfixturevalue("make_%s_server" % kind)(**options))
    write_list(location.root, {"a.txt": b"alpha\n"})
    location.control(control)
    assert_reason(norvane, install, location, message, reason, 11, env={"NORVANE_TIMEOUT": "2"})


def test_connection_refused_says_so(norvane, install):
    class Closed:
        url = shown = "http://127.0.0.1:%d/" % closed_port()
    assert_reason(norvane, install, Closed(), MESSAGE_7, "connection refused", 11)


@pytest.mark.parametrize("control, message, reason, code", [
    ({"/b.txt": {"status": 503}}, MESSAGE_8, "HTTP status 503", 1),
    ({"/b.txt": {"status": 404}}, MESSAGE_8, "HTTP status 404", 1),
    ({"/b.txt": {"close_after": 1000}}, MESSAGE_7, "the connection broke", 2),
    ({"/b.txt": {"raw": "220 ready\r\n"}}, MESSAGE_7, "not an HTTP answer", 2),
], ids=["503", "404", "cut", "not http"])
def test_file_stage_failures_say_why(norvane, install, http_server, control, message, reason,
                                     code):
    location = Server_Location(http_server)
    write_list(http_server.root, {"a.txt": b"alpha\n", "b.txt": bytes(5000)})
    http_server.control(control)
    assert_reason(norvane, install, location, message, reason, code)
