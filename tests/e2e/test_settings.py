"""Settings file, registry and server list as a user meets them: real runs from directory locations."""

import calendar
import os
import zlib

import pytest

BANNER_START = "Norvane v0.3c: download updates for Kavrel.  "
WRONG_ID = "Error: wrong id of connections\n"
NOT_FOUND = "\n^^^^^^  Error: can't find this file in server!\n\n"
KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvenco\\KavrelUpdate\\Settings"
ALPHA = b"alpha\n"


def make_mirror(path, files=None):
    """A directory location: kavrel32.lst naming each file with its CRC-32, and the files."""
    files = {"a.txt": ALPHA} if files is None else files
    path.mkdir()
    listing = "".join(f"+{name},{zlib.crc32(data):08x}\n" for name, data in files.items())
    (path / "kavrel32.lst").write_text(listing)
    for name, data in files.items():
        (path / name).write_bytes(data)
    return path


def write_ini(directory, text):
    (directory / "Norvane.ini").write_text(text)


def write_registry(path, url):
    path.write_text("Windows Registry Editor Version 5.00\r\n\r\n"
                    f"[{KEY}]\r\n\"UpdateUrl\"=\"{url}\"\r\n")
    return {"NORVANE_REGISTRY": str(path)}


def after_banner(result):
    """The transcript after the banner line, which must come first."""
    first, _, rest = result.stdout.partition("\n")
    assert first.startswith(BANNER_START)
    return rest


def announce(location):
    return f"Update from {location}\\\n"


def fetched(*names, size=False):
    """The lines of a list file and of files fetched, each under 1024 bytes: one dot each."""
    shown = "[1 kb] " if size else ""
    lines = f"Download file kavrel32.lst {shown}. OK\n"
    for name in names:
        lines += f"Download new file {name} {shown}. OK\n"
    return lines


def assert_nothing_fetched(cwd):
    assert not (cwd / "Kavrel32.tmp").exists()
    assert not (cwd / "a.txt").exists()


@pytest.mark.parametrize("args, value, size_shown", [
    (["-ps"], "0", False),
    ([], "1", True),
    ([], "0", False),
    (["-ps"], "", True),    # an empty value leaves the switch
    (["-ps"], None, True),  # so does an absent key
])
def test_print_size_key_wins_over_the_switch_in_both_directions(norvane, tmp_path, args, value,
                                                                 size_shown):
    mirror = make_mirror(tmp_path / "mirror")
    write_ini(tmp_path, "[General]\nConnectionType=1\n"
              + (f"PrintSize={value}\n" if value is not None else ""))
    r = norvane(*args, "-url", str(mirror))
    assert r.code == 0
    assert after_banner(r) == announce(mirror) + fetched("a.txt", size=size_shown)
    assert (tmp_path / "a.txt").read_bytes() == ALPHA


@pytest.mark.parametrize("args, value, kept", [(["-sl"], "0", False), ([], "1", True)])
def test_save_list_key_wins_over_the_switch(norvane, tmp_path, args, value, kept):
    mirror = make_mirror(tmp_path / "mirror")
    write_ini(tmp_path, f"[General]\nSaveList={value}\nConnectionType=1\n")
    r = norvane(*args, "-url", str(mirror))
    assert r.code == 0
    assert (tmp_path / "kavrel32.lst").exists() == kept


@pytest.mark.parametrize("args, value, replaced", [(["-ao"], "0", True), ([], "1", False)])
def test_add_only_key_wins_over_the_switch(norvane, tmp_path, args, value, replaced):
    mirror = make_mirror(tmp_path / "mirror")
    (tmp_path / "a.txt").write_bytes(b"old text\n")
    write_ini(tmp_path, f"[General]\nAddOnly={value}\nConnectionType=1\n")
    r = norvane(*args, "-url", str(mirror))
    assert r.code == 0
    assert after_banner(r) == announce(mirror) + fetched(*(["a.txt"] if replaced else []))
    assert (tmp_path / "a.txt").read_bytes() == (ALPHA if replaced else b"old text\n")


@pytest.mark.parametrize("args, disable_key", [(["-si"], ""), ([], "DisableINI=1\n")])
def test_skip_ini_switch_and_disable_ini_key_leave_the_rest_of_the_file_unread(
        norvane, tmp_path, args, disable_key):
    mirror = make_mirror(tmp_path / "mirror")
    other = make_mirror(tmp_path / "other")
    # Read, this file would show sizes, fetch nothing (extended rules without groups) and use
    # another server; it even lacks ConnectionType.
    write_ini(tmp_path, f"[General]\n{disable_key}PrintSize=1\nEnableExtendedRules=1\n"
              f"[UpdateServers]\nurl1={other}\n")
    r = norvane(*args, "-url", str(mirror))
    assert r.code == 0
    assert after_banner(r) == announce(mirror) + fetched("a.txt")


@pytest.mark.parametrize("content", [
    "",
    "[General]\nPrintSize=1\n",
    "[Proxy]\nConnectionType=1\n",
    "[General]\nDisableINI=0\nConnectionType=\n",
])
def test_missing_connection_type_ends_the_run_with_11(norvane, tmp_path, content):
    mirror = make_mirror(tmp_path / "mirror")
    write_ini(tmp_path, content)
    r = norvane("-url", str(mirror))
    assert r.code == 11
    assert after_banner(r) == WRONG_ID
    assert r.log.endswith(r.stdout)
    assert_nothing_fetched(tmp_path)


@pytest.mark.parametrize("general, message, code", [
    ("PrintSize=yes\nConnectionType=1", "Error: unknow symbol in parameter PrintSize\n", 10),
    ("DisableINI=x", "Error: unknow symbol in parameter DisableINI\n", 10),
    ("QuickUpdate=-1", "Error: unknow symbol in parameter QuickUpdate\n", 10),
    ("SkipTime=2147483648\nConnectionType=1", "Error: unknow symbol in parameter SkipTime\n", 10),
    ("EnableExtendedRules=0x1", "Error: unknow symbol in parameter EnableExtendedRules\n", 10),
    ("UserAgent=8\nConnectionType=1", "Error: unknow symbol in parameter UserAgent\n", 10),
    ("UserAgent=0\nConnectionType=1", "Error: empty user agent name not allowed\n", 10),
    ("ConnectionType=3", WRONG_ID, 11),
    ("ConnectionType=1.5", WRONG_ID, 11),
    ("ConnectionType=2", "Error: empty proxy not allowed\n", 12),
    ("ConnectionType=1\nEnableExtendedRules=1\nExtendedRules=+4x",
     "Error: unknow symbol in parameter ExtendedRules\n", 10),
    ("ConnectionType=1\nEnableExtendedRules=1\nExtendedRules=*1 ?2",
     "Error: unknow symbol in parameter ExtendedRules\n", 10),
])
def test_settings_errors_print_their_message_and_end_with_their_code(norvane, tmp_path, general,
                                                                     message, code):
    mirror = make_mirror(tmp_path / "mirror")
    write_ini(tmp_path, f"[General]\n{general}\n")
    r = norvane("-url", str(mirror))
    assert r.code == code
    assert after_banner(r) == message
    assert r.log.endswith(r.stdout)
    assert_nothing_fetched(tmp_path)


def test_servers_in_the_file_replace_the_url_switch_and_the_registry(norvane, tmp_path):
    listed = make_mirror(tmp_path / "listed")
    switch = make_mirror(tmp_path / "switch")
    registry = make_mirror(tmp_path / "registry")
    env = write_registry(tmp_path / "export.reg", str(registry))
    write_ini(tmp_path, f"[General]\nConnectionType=1\n[UpdateServers]\nurl1={listed}\n")
    r = norvane("-url", str(switch), env=env)
    assert r.code == 0
    assert after_banner(r) == announce(listed) + fetched("a.txt")


def test_registry_url_serves_without_servers_and_the_url_switch_wins_over_it(norvane, tmp_path):
    switch = make_mirror(tmp_path / "switch")
    registry = make_mirror(tmp_path / "registry")
    env = write_registry(tmp_path / "export.reg", str(registry))
    write_ini(tmp_path, "[General]\nConnectionType=1\n")
    r = norvane(env=env)
    assert (r.code, after_banner(r)) == (0, announce(registry) + fetched("a.txt"))
    (tmp_path / "a.txt").unlink()
    r = norvane("-url", str(switch), env=env)
    assert (r.code, after_banner(r)) == (0, announce(switch) + fetched("a.txt"))


def test_servers_are_tried_in_their_order_until_one_delivers(norvane, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    mirror = make_mirror(tmp_path / "mirror")
    write_ini(tmp_path, f"[General]\nConnectionType=1\n"
              f"[UpdateServers]\nurl1={empty}\nurl2= {mirror} \n")
    r = norvane()
    assert r.code == 0
    assert after_banner(r) == (announce(empty) + "Download file kavrel32.lst " + NOT_FOUND
                               + announce(mirror) + fetched("a.txt"))


def test_a_gap_in_the_server_keys_ends_the_list(norvane, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    mirror = make_mirror(tmp_path / "mirror")
    write_ini(tmp_path, f"[General]\nConnectionType=1\n"
              f"[UpdateServers]\nurl1={empty}\nurl3={mirror}\n")
    r = norvane("-url", str(mirror))
    assert r.code == 11
    assert after_banner(r) == announce(empty) + "Download file kavrel32.lst " + NOT_FOUND
    assert not (tmp_path / "a.txt").exists()


def test_directories_from_the_file_win_over_the_switches(norvane, tmp_path):
    mirror = make_mirror(tmp_path / "mirror")
    product = tmp_path / "product"
    product.mkdir()
    switched = tmp_path / "switched"
    switched.mkdir()
    work = tmp_path / "work"
    write_ini(tmp_path, f"[General]\nConnectionType=1\nApplicationPath={product}\n"
              f"TempDirectory= {work} \n")
    r = norvane("-app", str(switched), "-tmp", str(tmp_path / "unused"), "-url", str(mirror))
    assert r.code == 0
    assert (product / "a.txt").read_bytes() == ALPHA
    assert not (switched / "a.txt").exists()
    assert not (tmp_path / "a.txt").exists()
    # The temporary directory was the file's; left empty, it is removed.
    assert not work.exists()
    assert not (tmp_path / "unused").exists()


def test_settings_file_is_looked_up_in_the_current_directory_only(norvane, tmp_path):
    mirror = make_mirror(tmp_path / "mirror")
    product = tmp_path / "product"
    product.mkdir()
    write_ini(product, "[General]\nPrintSize=yes\n")
    r = norvane("-app", str(product), "-url", str(mirror))
    assert r.code == 0
    assert after_banner(r) == announce(mirror) + fetched("a.txt")
    assert (product / "a.txt").read_bytes() == ALPHA


@pytest.mark.parametrize("exclude_key, fetches", [("", True), ("ExcludeExtensions=txt\n", False)])
def test_exclusions_of_the_switch_are_always_replaced_by_the_file(norvane, tmp_path, exclude_key,
                                                                  fetches):
    mirror = make_mirror(tmp_path / "mirror")
    write_ini(tmp_path, f"[General]\nConnectionType=1\n{exclude_key}")
    r = norvane("-exc", "vdbtxt", "-url", str(mirror))
    assert r.code == 0
    assert after_banner(r) == announce(mirror) + fetched(*(["a.txt"] if fetches else []))
    assert (tmp_path / "a.txt").exists() == fetches


def test_quick_update_key_keeps_the_list_and_the_file_times(norvane, tmp_path):
    mirror = make_mirror(tmp_path / "mirror")
    stamp = calendar.timegm((2001, 2, 3, 4, 5, 6))
    for name in ("kavrel32.lst", "a.txt"):
        os.utime(mirror / name, (stamp, stamp))
    # SkipTime=1 gives way to QuickUpdate, which also keeps the list file.
    write_ini(tmp_path, "[General]\nQuickUpdate=1\nSkipTime=1\nConnectionType=1\n")
    r = norvane("-url", str(mirror))
    assert (r.code, after_banner(r)) == (0, announce(mirror) + fetched("a.txt"))
    assert int((tmp_path / "a.txt").stat().st_mtime) == stamp
    assert int((tmp_path / "kavrel32.lst").stat().st_mtime) == stamp

    # The kept list file has the location's time: the next run stops at the quick check.
    r = norvane("-url", str(mirror))
    assert r.code == 0
    assert after_banner(r) == (announce(mirror)
                               + "Download file kavrel32.lst completed. Quick check done!\n")


def test_extended_rules_from_the_file_replace_the_built_in_rules(norvane, tmp_path):
    mirror = make_mirror(tmp_path / "mirror", {"a.txt": ALPHA, "b.bin": b"\x00\x01\x02",
                                               "c.bin": b"big" * 100})
    write_ini(tmp_path, "[General]\nConnectionType=1\nEnableExtendedRules=1\nExtendedRules=+1\n"
              "[Group1]\nMaxSize=-1\nmask1=b.*\nmask2=c.*,10\n")
    r = norvane("-url", str(mirror))
    assert r.code == 0
    assert after_banner(r) == (announce(mirror) + fetched("b.bin")
                               + "Download new file c.bin . big size, skipped\n")
    assert (tmp_path / "b.bin").read_bytes() == b"\x00\x01\x02"
    assert not (tmp_path / "a.txt").exists()
    assert not (tmp_path / "c.bin").exists()
