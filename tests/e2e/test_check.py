"""-ck, --check: everything read as a run reads it, the effective configuration printed with the
settings file's values, and every problem found; nobody contacted, nothing written; 0 when
nothing is wrong, 10 otherwise."""

import os
import re

import pytest

from update_helpers import Server_Location, write_list

GOOD = """[General]
ConnectionType=1
PrintSize=1
ApplicationPath={base}
[UpdateServers]
url1={location}
[Transfer]
Transfers=4
"""


@pytest.fixture
def site(tmp_path):
    """A product directory and a directory location with a list."""
    base = tmp_path / "product"
    base.mkdir()
    location = tmp_path / "location"
    write_list(location, {"a.txt": b"alpha\n"})
    return {"base": str(base), "location": str(location), "tmp": str(tmp_path)}


def check(norvane, tmp_path, ini, site, *words, env=None):
    if ini is not None:
        (tmp_path / "Norvane.ini").write_text(ini.format(**site))
    return norvane("--check", *words, env=env)


def problems(result):
    return [line[len("Problem: "):] for line in result.stdout.splitlines()
            if line.startswith("Problem: ")]


def test_a_good_configuration_is_printed_with_the_files_values(norvane, tmp_path, site):
    before = sorted(os.listdir(tmp_path))
    r = check(norvane, tmp_path, GOOD, site, "-ua3")
    assert (r.code, problems(r), r.stderr) == (0, [], "")
    lines = r.stdout.splitlines()
    assert lines[-1] == "No problems found."
    for expected in ["[General]", "PrintSize=1  ; from the file (line 3)", "QuickUpdate=0",
                     "UserAgent=3", "ConnectionType=1  ; from the file (line 2)",
                     "ApplicationPath=%s\\  ; from the file (line 4)" % site["base"],
                     "[UpdateServers]", "url1=%s  ; from the file (line 6)" % site["location"],
                     "[Transfer]", "Transfers=4  ; from the file (line 8)", "Retries=0",
                     "[Trust]", "CheckExpiry=1", ";   *.txt added and replaced"]:
        assert expected in lines, expected
    # Nothing written: no log, no temporary directory, no report.
    r = check(norvane, tmp_path, None, site, "-rp", str(tmp_path / "report.json"))
    assert r.code == 0
    assert sorted(os.listdir(tmp_path)) == sorted(before + ["Norvane.ini"])
    assert os.listdir(site["base"]) == []


def test_only_the_keys_asked_for_are_printed(norvane, tmp_path, site):
    r = check(norvane, tmp_path, GOOD, site, "Transfers", "url", "password")
    config = [line for line in r.stdout.splitlines() if not line.startswith((";", "No "))]
    assert config == ["[Proxy]", "Password=", "[UpdateServers]",
                      "url1=%s  ; from the file (line 6)" % site["location"], "[Transfer]",
                      "Transfers=4  ; from the file (line 8)"]
    r = check(norvane, tmp_path, GOOD, site, "Tranfers")
    assert (r.code, problems(r)) == (10, ["Tranfers is no settings key or section "
                                          "(nearest: Transfers)"])


def test_the_check_asks_no_location(norvane, tmp_path, site, http_server):
    write_list(http_server.root, {"a.txt": b"alpha\n"})
    ini = GOOD.replace("url1={location}", "url1=" + Server_Location(http_server).url)
    r = check(norvane, tmp_path, ini, site)
    assert r.code == 0, r.stdout
    assert http_server.requests() == []


# A change to the good file, and a problem the check must name.
BROKEN = {
    "unknown key": ("PrintSize=1\n", "PrintSize=1\nQuickUpdat=1\n",
                    "unknown key QuickUpdat (line 4) in [General]: a run never reads it "
                    "(nearest: QuickUpdate)"),
    "key in another section": ("PrintSize=1\n", "PrintSize=1\nRetries=2\n",
                               "unknown key Retries (line 4) in [General]: a run never reads "
                               "it (nearest: Retries in [Transfer])"),
    "unknown section": ("[Transfer]", "[Trnsfer]",
                        "unknown section [Trnsfer] (line 7): a run never reads it "
                        "(nearest: [Transfer])"),
    "inline comment": ("url1={location}", "url1={location} ; the main mirror",
                       "url1 (line 6) holds what looks like a comment"),
    "bad value": ("Transfers=4", "Transfers=4\nRetries=many",
                  "\"Error: unknow symbol in parameter Retries\": a run ends there with 10"),
    "two bad values": ("Transfers=4", "Transfers=40\nRetries=many",
                       "[Transfer] Retries (line 9): a run refuses its value too"),
    "no ConnectionType": ("ConnectionType=1\n", "",
                          "\"Error: wrong id of connections\": a run ends there with 11"),
    "proxy missing": ("ConnectionType=1", "ConnectionType=2",
                      "\"Error: empty proxy not allowed\": a run ends there with 12"),
    "section again": ("[Transfer]", "[General]\nSkipTime=1\n[Transfer]",
                      "section [General] (line 7) again: a run reads only its first "
                      "occurrence (line 1)"),
    "key again": ("PrintSize=1\n", "PrintSize=1\nprintsize=0\n",
                  "printsize (line 4) again in [General]: a run takes the first (line 3)"),
    "gap in the list": ("url1={location}", "url1={location}\nurl3=http://other.example/",
                        "url3 (line 7) is not read: the list ends at the first gap, url2 is "
                        "missing"),
    "no location": ("url1={location}", "",
                    "no update location is set (-url, the registry's UpdateUrl or "
                    "[UpdateServers] url1): a run would ask the built-in "
                    "http://update.norvane.example/free/windows/"),
    "location missing": ("url1={location}", "url1={tmp}/nowhere",
                         "location {tmp}/nowhere\\ is no directory"),
    "product directory missing": ("ApplicationPath={base}", "ApplicationPath={tmp}/nowhere",
                                  "the product directory {tmp}/nowhere\\ does not exist"),
    "product directory a file": ("ApplicationPath={base}", "ApplicationPath={tmp}/Norvane.ini",
                                 "the product directory {tmp}/Norvane.ini\\ is a regular file, "
                                 "not a directory"),
    "temporary directory under a file": ("ApplicationPath={base}",
                                         "ApplicationPath={base}\nTempDirectory={tmp}/"
                                         "Norvane.ini/t", "the temporary directory"),
    "CaFile missing": ("[Transfer]", "[Trust]\nCaFile={tmp}/ca.pem\n[Transfer]",
                       "CaFile {tmp}/ca.pem cannot be read (No such file or directory)"),
    "CaFile without a certificate": ("[Transfer]", "[Trust]\nCaFile={tmp}/Norvane.ini\n"
                                     "[Transfer]", "CaFile {tmp}/Norvane.ini holds no PEM "
                                     "certificate"),
    "a line that is nothing": ("PrintSize=1\n", "PrintSize=1\nSaveList 1\n",
                               "line 4 is neither a section, a key nor a comment: a run "
                               "ignores it"),
    "groups without extended rules": ("[Transfer]", "[Group1]\nmask1=*.vdb\n[Transfer]",
                                      "section [Group1] (line 7) is not read: "
                                      "EnableExtendedRules is not 1"),
    "group not named": ("Transfers=4\n", "Transfers=4\n[Group1]\nMaxSize=-1\nmask1=*\n"
                        "[Group2]\nMaxSize=-1\n", "section [Group2] (line 14) is not read: "
                        "ExtendedRules names no group 2"),
    "bad rule": ("PrintSize=1\n", "PrintSize=1\nEnableExtendedRules=1\nExtendedRules=x1\n",
                 "the rules: \"Error: unknow symbol in parameter ExtendedRules\": a run ends "
                 "there with 10"),
    "bad key": ("[Transfer]", "[Trust]\nKey1=not a key\n[Transfer]",
                "\"Error: unknow symbol in parameter Key1\": a run ends there with 10"),
}


@pytest.mark.parametrize("case", sorted(BROKEN))
def test_a_broken_settings_file_is_named_with_its_problem(norvane, tmp_path, site, case):
    old, new, problem = BROKEN[case]
    assert old in GOOD
    ini = GOOD.replace(old, new, 1)
    if case == "group not named":
        ini = ini.replace("PrintSize=1\n", "PrintSize=1\nEnableExtendedRules=1\n"
                          "ExtendedRules=*1\n")
    r = check(norvane, tmp_path, ini, site)
    assert r.code == 10
    expected = problem.format(**site)
    assert any(p.startswith(expected) for p in problems(r)), "\n".join(problems(r))
    assert r.stdout.splitlines()[-1] == "%d problem%s found." % (
        len(problems(r)), "" if len(problems(r)) == 1 else "s")


def test_what_a_run_would_meet_outside_the_file(norvane, tmp_path, site):
    (tmp_path / "Norvane.ini").write_text(GOOD.format(**site) + "[Trust]\nKey1=" + KEY + "\n")
    (tmp_path / "Norvane.trust").write_text("not a trust state\n")
    os.mkfifo(tmp_path / "fifo")
    r = norvane("-ck", "-rp", str(tmp_path / "fifo"), "-PS", "--dryrun", "-url",
                env={"NORVANE_REGISTRY": str(tmp_path / "missing.reg")})
    found = problems(r)
    assert r.code == 10
    for expected in ["the switches: \"Error: can't read URL\": a run ends there with 5",
                     "-PS is no switch, and a run ignores it (nearest: -ps)",
                     "--dryrun is no switch, and a run ignores it (nearest: --dry-run)",
                     "the report: cannot write %s/fifo: a FIFO, not a regular file" % tmp_path,
                     "NORVANE_REGISTRY names %s/missing.reg, which cannot be read" % tmp_path,
                     "the trust state: "]:
        assert any(p.startswith(expected) for p in found), (expected, found)
    # A settings file that a run cannot read is one it ignores.
    (tmp_path / "Norvane.ini").unlink()
    (tmp_path / "Norvane.ini").mkdir()
    found = problems(norvane("-ck", "-url", site["location"], "-app", site["base"]))
    assert found == ["the settings file %s/Norvane.ini cannot be read (Is a directory): a run "
                     "ignores it, as if there were none" % tmp_path]


# A public key of norvane-publish's form, as [Trust] Key1 takes it.
KEY = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"
