"""-h, --help and --version: the texts alone, read by the rules of every other switch; and the
help, the switches page and the man page name the same switches."""

import pathlib
import re

import pytest

from conftest import ROOT
from test_run_control import BANNER, printout

SWITCHES = ["-ps", "-sl", "-si", "-ao", "-nc", "-sn", "-uo", "-do", "-st", "-conf", "-qu",
            "-url", "-uaN", "-ua0", "-app", "-tmp", "-exc", "-wl", "-dr", "-rp", "-vr", "-pb",
            "-md", "-ck", "-jr", "-mt", "-rl", "-h", "--help", "--version", "--dry-run",
            "--report", "--reasons", "--progress", "--wait-lock", "--mirror-dir", "--check",
            "--journal", "--metrics", "--require-location"]
CODES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255]


def help_text(norvane):
    return norvane("-h").stdout


def test_help_is_the_text_alone_and_leaves_no_trace(norvane, tmp_path):
    (tmp_path / "Norvane.ini").write_text("[General]\nConnectionType=7\n")
    before = sorted(p.name for p in tmp_path.iterdir())
    for word in ["-h", "--help"]:
        r = norvane(word)
        assert (r.code, r.stderr) == (0, "")
        assert r.stdout.startswith("Usage: norvane [switches]\n")
        assert BANNER not in r.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == before  # no log, no temporary directory


def test_help_names_every_switch_the_files_the_location_and_each_exit_status(norvane):
    text = help_text(norvane)
    listed = set(re.findall(r"^  (-[-a-zA-Z0-9]+)", text, re.M))
    listed |= set(re.findall(r"^  -h, (--help)", text, re.M))
    for switch in SWITCHES:
        assert switch in listed or switch in text, switch
    for needle in ["Norvane.ini", "Norvane.log", "current directory",
                   "http://update.norvane.example/free/windows/", "NORVANE_REGISTRY",
                   "[General]", "[Proxy]", "[UpdateServers]", "[GroupN]", "[Transfer]",
                   "[Trust]"]:
        assert needle in text, needle
    status = text[text.index("Exit status:"):]
    numbers = [int(n) for n in re.findall(r"^ +(\d+)  \S", status, re.M)]
    assert numbers == CODES
    assert all(len(line) < 80 for line in text.splitlines())


def test_version_is_one_line(norvane):
    r = norvane("--version")
    assert (r.code, r.stdout, r.stderr) == (0, "Norvane 0.3c\n", "")
    assert not (r.cwd / "Norvane.log").exists()


@pytest.mark.parametrize("args, printed", [
    # A value switch takes the next word, whatever it is.
    (["-url", "-h", "-conf"], printout(url="http://-h/")),
    (["-ua0", "--help", "-conf"], printout(agent="--help")),
    (["-app", "--version", "-conf"], printout(base="--version\\")),
    # Letter case counts, as for every switch.
    (["-H", "--HELP", "-help", "-conf"], printout()),
])
def test_help_words_as_values_or_in_another_case_are_no_help(norvane, args, printed):
    r = norvane(*args)
    assert (r.code, r.stdout) == (0, printed)


@pytest.mark.parametrize("args, code, starts", [
    # The reading ends at the help word: what follows it is never looked at.
    (["-url", "http://x/", "-h", "-url"], 0, "Usage: "),
    (["-conf", "--version", "-ua9"], 0, "Norvane 0.3c\n"),
    # An error before it ends the reading first.
    (["-ua9", "-h"], 6, BANNER + "Error: error in User Agent number\n"),
])
def test_help_and_errors_end_the_reading_in_order(norvane, args, code, starts):
    r = norvane(*args)
    assert r.code == code
    assert r.stdout.startswith(starts), r.stdout[:80]


def documented_switches():
    page = (ROOT / "docs" / "switches.md").read_text()
    table = page[page.index("## The switches"):page.index("## Defaults and values")]
    cells = re.findall(r"^\| ([^|]*`-[^|]*) \|", table, re.M)
    return {word.split()[0] for cell in cells for word in re.findall(r"`([^`]+)`", cell)}


def man_switches():
    page = (ROOT / "docs" / "norvane.1").read_text()
    options = page[page.index(".SH OPTIONS"):page.index(".SH SETTINGS FILE")]
    heads = re.findall(r"^\.TP\n\.B[IR]? (.*)$", options, re.M)
    return {w.replace("\\-", "-") for head in heads for w in re.findall(r"\\-[-\\a-z0-9]+", head)}


def test_switches_page_and_man_page_list_the_switches_of_the_help(norvane):
    text = help_text(norvane)
    # Every name on a switch's line, the long one beside the short.
    heads = [re.split(r"   ", line[2:])[0] for line in text.splitlines()
             if re.match(r"^  -[^ ]", line)]
    in_help = {w for head in heads for w in re.findall(r"(?<![\w-])--?[a-zA-Z][-a-zA-Z0-9]*", head)}
    assert documented_switches() == in_help
    # The page sets the digit of -uaN in italics, apart from the switch.
    assert man_switches() == in_help - {"-uaN"} | {"-ua"}


@pytest.mark.parametrize("short, long, message", [
    ("-wl", "--wait-lock", "Error: can't read lock wait time"),
    ("-rp", "--report", "Error: can't read report path"),
    ("-md", "--mirror-dir", "Error: can't read mirror path"),
    ("-mt", "--metrics", "Error: can't read metrics path"),
])
def test_long_names_take_their_values_as_the_short_ones(norvane, short, long, message):
    for word in [short, long]:
        r = norvane("-si", word)
        assert (r.code, r.stdout) == (9, BANNER + message + "\n"), word
    # A value switch takes the next word whatever it is, under either name.
    assert norvane("-si", "--wait-lock", "x").code == 9
    assert norvane("-si", "--mirror-dir", "--check", "-conf").code == 0


def test_long_flag_names_act_as_the_short_ones(norvane, tmp_path):
    location = tmp_path / "location"
    location.mkdir()
    (location / "kavrel32.lst").write_text("+gone.txt,12345678\n")
    base = ["-si", "-url", str(location), "-app", str(tmp_path / "base")]
    pairs = [("-dr", "--dry-run"), ("-vr", "--reasons"), ("-jr", "--journal"),
             ("-pb", "--progress")]
    for short, long in pairs:
        a, b = norvane(*base, short), norvane(*base, long)
        assert (a.code, a.stdout, a.stderr) == (b.code, b.stdout, b.stderr), long
    assert "Dry run: 0 to add" in norvane(*base, "--dry-run").stdout
    assert "\nReason: " in norvane(*base, "--reasons").stdout
    assert norvane(*base, "--journal").stdout.startswith("<6>Norvane v")
    for short, long in [("-ck", "--check"), ("-rl", "--require-location")]:
        a, b = norvane(short, "-si"), norvane(long, "-si")
        assert (a.code, a.stdout) == (b.code, b.stdout), long
    assert norvane("--require-location", "-si").code == 11


def test_an_ignored_long_word_is_named_on_standard_error_alone(norvane, tmp_path):
    location = tmp_path / "location"
    location.mkdir()
    (location / "kavrel32.lst").write_text("")
    words = ["-si", "-url", str(location), "-app", str(tmp_path / "base")]
    plain = norvane(*words)
    r = norvane(*words, "--dryrun", "-xx", "--", "--report=x.json")
    assert r.code == plain.code == 0
    assert r.stderr == ("Warning: unknown switch --dryrun ignored\n"
                        "Warning: unknown switch -- ignored\n"
                        "Warning: unknown switch --report=x.json ignored\n")
    # The transcript and the log are the design's: a run of their words alone.
    assert r.stdout == plain.stdout
    assert "--dryrun" not in r.log
    # A value is no ignored word, whatever it looks like.
    assert norvane(*words, "-ua0", "--agent").stderr == ""
