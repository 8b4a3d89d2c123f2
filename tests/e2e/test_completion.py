"""Bash completion of both programs: the switches their help names, the keys of --check, and
norvane-publish's commands and options, taken from the programs themselves."""

import os
import pathlib
import subprocess

import pytest

from conftest import BINARY, ROOT
from test_help import SWITCHES

PUBLISH = pathlib.Path(os.environ.get("NORVANE_PUBLISH_BIN",
                                      ROOT / "build" / "norvane-publish")).resolve()

pytestmark = pytest.mark.skipif(BINARY.suffix == ".exe",
                                reason="bash completion is for the Linux programs")


def complete(tmp_path, program, *words):
    """The words bash would offer for the last of `words`."""
    tools = tmp_path / "bin"
    tools.mkdir(exist_ok=True)
    for binary, name in [(BINARY, "norvane"), (PUBLISH, "norvane-publish")]:
        if not (tools / name).exists():
            (tools / name).symlink_to(binary)
    script = ROOT / "completions" / program
    function = "_" + program.replace("-", "_")
    line = " ".join("'%s'" % w for w in (program,) + words)
    command = ("source %s; COMP_WORDS=(%s); COMP_CWORD=%d; %s; printf '%%s\\n' \"${COMPREPLY[@]}\""
               % (script, line, len(words), function))
    done = subprocess.run(["bash", "-c", command], cwd=tmp_path, capture_output=True, text=True,
                          env={"PATH": "%s:/usr/bin:/bin" % tools}, timeout=60)
    assert done.returncode == 0, done.stderr
    return set(done.stdout.split())


def test_every_switch_is_offered(tmp_path):
    offered = complete(tmp_path, "norvane", "-")
    expected = {s for s in SWITCHES if s not in ("-uaN",)} | {"-ua3"}
    assert expected <= offered, expected - offered
    assert complete(tmp_path, "norvane", "--re") == {"--report", "--reasons",
                                                     "--require-location"}


def test_check_is_offered_the_keys_a_run_reads(tmp_path):
    (tmp_path / "Norvane.ini").write_text("[General]\nConnectionType=1\n")
    offered = complete(tmp_path, "norvane", "--check", "")
    for key in ["General", "Transfer", "Trust", "Proxy", "PrintSize", "ConnectionType",
                "Transfers", "RestartOnChange", "CheckExpiry", "MirrorDir", "Password"]:
        assert key in offered, key
    assert complete(tmp_path, "norvane", "-ck", "Re") == {"RestartOnChange", "Resume",
                                                          "Retries", "RetryBudget", "Revoked"}
    # A value switch's word is no key.
    assert complete(tmp_path, "norvane", "--check", "-url", "") == set()


def test_publish_commands_and_their_options(tmp_path):
    commands = complete(tmp_path, "norvane-publish", "")
    assert {"keygen", "build", "refresh", "verify"} <= commands
    assert complete(tmp_path, "norvane-publish", "keygen", "--") >= {
        "--key", "--pub", "--no-passphrase", "--passphrase-file", "--force"}
    assert "--no-expiry" in complete(tmp_path, "norvane-publish", "verify", "dir", "--")
