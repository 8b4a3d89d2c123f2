"""What the Debian package ships works with the program: the example settings, edited as its
comments say, drive a real update started with the service's own command line."""

import configparser
import shlex

from conftest import ROOT
from server_fixtures import write_list

DEBIAN = ROOT / "debian"


def service_arguments(report, metrics=None):
    """The switches of the service's ExecStart, its report and metrics written to `report` and
    `metrics` instead."""
    unit = configparser.ConfigParser(interpolation=None, strict=False)
    unit.read(DEBIAN / "norvane.norvane-update.service")
    words = shlex.split(unit["Service"]["ExecStart"])
    assert words[0] == "/usr/bin/norvane"
    args = words[1:]
    args[args.index("-rp") + 1] = str(report)
    args[args.index("-mt") + 1] = str(metrics or report.with_suffix(".prom"))
    return args


def edited_settings(product, url):
    text = (DEBIAN / "Norvane.ini").read_text()
    for commented, value in [(";ApplicationPath=/opt/av", f"ApplicationPath={product}"),
                             (";url1=http://mirror1.example/av/", f"url1={url}")]:
        assert commented in text
        text = text.replace(commented, value, 1)
    return text


def test_example_settings_drive_the_services_command_line(norvane, http_server, tmp_path):
    files = {"main.vdb": b"m" * 3000, "readme.txt": "new edition\n", "engine.dll": b"e"}
    write_list(http_server.root, files)
    product = tmp_path / "product"
    product.mkdir()
    (product / "readme.txt").write_text("old edition\n")
    (tmp_path / "Norvane.ini").write_text(edited_settings(product, http_server.url))
    args = service_arguments(tmp_path / "last-run.json")

    first = norvane(*args)
    assert first.code == 0, first.stdout
    # PrintSize=1 shows sizes; the built-in rules leave programs alone. The journal has the
    # bytes, the log the dots.
    assert "<6>Download new file main.vdb [3 kb] 3000 bytes OK\n" in first.stdout
    assert "Download new file main.vdb [3 kb] ... OK\n" in first.log
    assert (tmp_path / "last-run.prom").is_file()
    assert (product / "readme.txt").read_text() == "new edition\n"
    assert not (product / "engine.dll").exists()
    # Without a quick check, every run compares the installation and repairs what was lost.
    (product / "main.vdb").unlink()
    second = norvane(*args)
    assert second.code == 0
    assert "Quick check done!" not in second.stdout
    assert "<6>Download new file main.vdb [3 kb] 3000 bytes OK\n" in second.stdout
    assert "readme.txt" not in second.stdout


def test_the_settings_as_installed_contact_nobody(norvane, tmp_path):
    """Nobody configured the package yet: its runs end at once with the line that says what to
    set, write nothing and ask nobody for anything."""
    (tmp_path / "Norvane.ini").write_text((DEBIAN / "Norvane.ini").read_text())
    args = service_arguments(tmp_path / "last-run.json")
    r = norvane(*args)
    assert (r.code, r.stderr) == (11, "")
    assert r.stdout == ("<3>Error: no update location is set: set url1 in [UpdateServers] of "
                        "%s/Norvane.ini (or give -url)\n" % tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["Norvane.ini"]
    # A location named anywhere lets the run go on: here a switch's, which is unreachable.
    r = norvane(*args, "-url", "http://127.0.0.1:1/")
    assert r.code == 11 and "Update from http://127.0.0.1:1/" in r.stdout
