"""The run sequence up to the configuration printout: switches, locations, output and log."""

import re

import pytest

BANNER = "Norvane v0.3c: download updates for Kavrel.  (c) 2026 the Norvane developers\n"
AGENT_1 = "Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)"
AGENT_3 = "Opera/7.5 (Windows NT 5.1; U)  [en]"
DEFAULT_URL = "http://update.norvane.example/free/windows/"
STAMP = re.compile(r"^\d\d/\d\d/\d{4} \d\d:\d\d\n")


def printout(save_list="FALSE", skip_time="FALSE", quick="FALSE", skip_ini="FALSE",
             print_size="FALSE", agent=AGENT_1, exclude="", url=DEFAULT_URL,
             base=".\\", temp=".\\Kavrel32.tmp\\"):
    rows = [
        ("\n\n!Print current config (flag -conf):", ""),
        ("\n!Print size of file: ", print_size),
        ("\n!Don't delete kavrel32.lst: ", save_list),
        ("\n!Only add not exists file: ", "FALSE"),
        ("\n!Don't check CRC of downloaded files: ", "FALSE"),
        ("\n!Don't generate error, then file don't exists on server: ", "FALSE"),
        ("\n!Skip getting time for downloaded files: ", skip_time),
        ("\n!Update all except exe (not only base): ", "FALSE"),
        ("\n!Download file, that is not in your installation: ", "FALSE"),
        ("\n!Quick update: ", quick),
        ("\n!Skip INI: ", skip_ini),
        ("\n!User Agent: ", agent),
        ("\n!Exclude extension: ", exclude),
        ("\n!URL: ", url),
        ("\n!Base Dir: ", base),
        ("\n!Temp Dir: ", temp),
    ]
    return BANNER + "".join(text + value for text, value in rows) + "\n"


def test_conf_alone_prints_the_defaults_byte_for_byte(norvane):
    r = norvane("-conf")
    assert r.code == 0
    assert r.stdout == printout()
    assert r.stderr == ""


def test_conf_ignores_the_settings_file(norvane, tmp_path):
    (tmp_path / "Norvane.ini").write_text("[General]\nPrintSize=1\nConnectionType=2\n")
    r = norvane("-conf")
    assert (r.code, r.stdout) == (0, printout())


@pytest.mark.parametrize("args, expected", [
    (["-qu", "-st"], dict(save_list="TRUE", skip_time="FALSE", quick="TRUE")),
    (["-st", "-sl"], dict(save_list="TRUE", skip_time="TRUE")),
    (["-si", "-ps", "-PS", "-Ps", "-psx"], dict(skip_ini="TRUE", print_size="TRUE")),
    (["-url", "-ps"], dict(url="http://-ps/")),
    (["-url", "mirror.example/av"], dict(url="http://mirror.example/av/")),
    (["-url", "HTTP://HOST/DIR"], dict(url="http://HTTP://HOST/DIR/")),
    (["-url", "ftp://host/pub"], dict(url="ftp://host/pub/")),
    (["-url", "  http://a/b/  "], dict(url="http://a/b/")),
    (["-url", "\\\\server\\share"], dict(url="\\\\server\\share\\")),
    (["-url", "/srv/mirror"], dict(url="/srv/mirror\\")),
    (["-url", "http://first/", "-url", "http://second/"], dict(url="http://second/")),
    (["-app", "C:\\Product", "-tmp", "D:\\tmp\\"], dict(base="C:\\Product\\", temp="D:\\tmp\\")),
    (["-app", " /opt/av ", "-tmp", ""], dict(base="/opt/av\\", temp="\\")),
    (["-exc", "dllvdb"], dict(exclude="dllvdb")),
    (["-ua3"], dict(agent=AGENT_3)),
    (["-ua0", ""], dict(agent="")),
    (["-ua0", "-ps"], dict(agent="-ps")),
    (["-ua0", "my agent/1.0"], dict(agent="my agent/1.0")),
    (["-ua", "-ua12", "-UA3"], dict()),
    (["-ua3", "-ua1"], dict()),
])
def test_switches_show_in_the_printout(norvane, args, expected):
    r = norvane(*args, "-conf")
    assert r.code == 0
    assert r.stdout == printout(**expected)


def test_url_password_is_never_shown(norvane):
    r = norvane("-url", "http://user:s3cret@host/dir", "-conf")
    assert r.code == 0
    assert "!URL: http://user:***@host/dir/\n" in r.stdout
    assert "s3cret" not in r.stdout + r.log


@pytest.mark.parametrize("args, message, code", [
    (["-url"], "Error: can't read URL\n", 5),
    (["-conf", "-url"], "Error: can't read URL\n", 5),
    (["-ua8"], "Error: error in User Agent number\n", 6),
    (["-uax", "-conf"], "Error: error in User Agent number\n", 6),
    (["-ua0"], "Error: can't read User Agent Name\n", 7),
    (["-app"], "Error: can't read destination path\n", 8),
    (["-tmp"], "Error: can't read temp path\n\n", 9),
    (["-exc"], "Error: list of exclusion extensions is empty!\n", 9),
    (["-md"], "Error: can't read mirror path\n", 9),
    (["-ua9", "-url"], "Error: error in User Agent number\n", 6),
])
def test_switch_errors_print_their_message_and_end_with_their_code(norvane, args, message, code):
    r = norvane(*args)
    assert r.code == code
    assert r.stdout == BANNER + message
    assert r.log.endswith(BANNER + message)


def write_registry(path, url, encoding="utf-8", header="Windows Registry Editor Version 5.00"):
    text = (f"{header}\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvenco\\KavrelUpdate\\Settings]\r\n"
            f"\"UpdateUrl\"=\"{url}\"\r\n")
    data = text.encode("utf-16-le") if encoding == "utf-16" else text.encode()
    path.write_bytes((b"\xff\xfe" if encoding == "utf-16" else b"") + data)
    return str(path)


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
def test_registry_url_replaces_the_default_and_url_switch_wins(norvane, tmp_path, encoding):
    env = {"NORVANE_REGISTRY": write_registry(tmp_path / "reg.reg", "http://mirror.example/av",
                                              encoding)}
    assert norvane("-conf", env=env).stdout == printout(url="http://mirror.example/av/")
    r = norvane("-url", "ftp://other/", "-conf", env=env)
    assert r.stdout == printout(url="ftp://other/")


@pytest.mark.parametrize("content", [
    None,  # no such file
    b"",
    b"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"UpdateUrl\"=\"http://x/\"\n",
    b"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvenco\\KavrelUpdate\\Settings]\n"
    b"\"UpdateUrl\"=dword:00000001\n",
    b"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvenco\\KavrelUpdate\\Settings]\n"
    b"\"UpdateUrl\"=\"http://" + b"a" * 1020 + b"\"\n",
])
def test_unreadable_registry_leaves_the_default_silently(norvane, tmp_path, content):
    path = tmp_path / "reg.reg"
    if content is not None:
        path.write_bytes(content)
    r = norvane("-conf", env={"NORVANE_REGISTRY": str(path)})
    assert (r.code, r.stdout) == (0, printout())


def test_log_gets_a_time_stamp_before_each_run_and_keeps_older_runs(norvane):
    first = norvane("-conf")
    second = norvane("-ua3", "-conf")
    assert first.stdout.startswith(BANNER)
    log = second.log
    stamps = [m.start() for m in re.finditer(r"^\d\d/\d\d/\d{4} \d\d:\d\d$", log, re.M)]
    assert len(stamps) == 2 and stamps[0] == 0
    assert STAMP.match(log)
    assert log[STAMP.match(log).end():stamps[1]] == first.stdout
    assert STAMP.sub("", log[stamps[1]:]) == second.stdout


def test_log_that_cannot_be_opened_leaves_output_on_the_console(norvane, tmp_path):
    (tmp_path / "Norvane.log").mkdir()
    r = norvane("-conf")
    assert (r.code, r.stdout) == (0, printout())
    r = norvane("-tmp")
    assert (r.code, r.stdout) == (9, BANNER + "Error: can't read temp path\n\n")


def test_console_that_went_away_does_not_stop_the_run(tmp_path):
    # The reading end of the console's pipe is closed before the program writes a word.
    import os
    import subprocess
    from conftest import BINARY
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc = subprocess.run([str(BINARY), "-ua3", "-conf"], cwd=tmp_path, stdout=write_end,
                          stderr=subprocess.DEVNULL, env={"TZ": "UTC", "PATH": "/usr/bin:/bin"},
                          timeout=60)
    os.close(write_end)
    assert proc.returncode == 0
    log = (tmp_path / "Norvane.log").read_text()
    assert log.endswith(printout(agent=AGENT_3))
