"""-mt FILE, --metrics FILE: the run's metrics in the Prometheus text format, read back with the
Prometheus client's own parser; written whole by a rename; the last success kept from the file
when a run fails."""

import calendar
import os
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from test_publish import MINISIGN, keys  # noqa: F401 - fixture
from test_signed_sets import build, trust_settings
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import Server_Location, closed_port, update, write_ini, write_list

FAMILIES = ["norvane_last_run_result", "norvane_last_run_timestamp_seconds",
            "norvane_last_run_duration_seconds", "norvane_last_success_timestamp_seconds",
            "norvane_files", "norvane_bytes_received", "norvane_locations_failed"]
SIGNED = ["norvane_signed_set_version", "norvane_signed_set_expiry_timestamp_seconds"]


def read_metrics(path):
    """{name or name{state}: value}, each family checked to have its help and type."""
    values = {}
    families = list(text_string_to_metric_families(path.read_text()))
    for family in families:
        assert family.documentation and family.type == "gauge", family.name
        for sample in family.samples:
            key = sample.name + ("{%s}" % sample.labels["state"] if sample.labels else "")
            values[key] = sample.value
    names = [family.name for family in families]
    assert names in (FAMILIES, FAMILIES + SIGNED), names
    return values


def test_metrics_of_a_good_run_then_a_failed_one(norvane, tmp_path, install, http_server):
    location = Server_Location(http_server)
    write_list(http_server.root, {"a.vdb": b"a" * 2500, "b.txt": b"new b\n", "c.vdb": b"same\n",
                                  "d.dll": b"dll", "gone.txt": b"gone"})
    (http_server.root / "gone.txt").unlink()
    (install.base / "c.vdb").write_bytes(b"same\n")
    path = tmp_path / "norvane.prom"
    before = time.time()
    r = update(norvane, install, location, "--metrics", str(path), "-sn")
    assert r.code == 0, r.stdout
    good = read_metrics(path)
    assert good["norvane_last_run_result"] == 0
    assert before - 1 <= good["norvane_last_run_timestamp_seconds"] <= time.time() + 1
    assert 0 <= good["norvane_last_run_duration_seconds"] < 60
    assert good["norvane_last_success_timestamp_seconds"] == \
        good["norvane_last_run_timestamp_seconds"]
    assert [good["norvane_files{%s}" % state] for state in
            ["installed", "same", "failed", "skipped"]] == [2, 1, 0, 2]
    assert good["norvane_bytes_received"] == 2506
    assert good["norvane_locations_failed"] == 0
    assert "-mt" not in r.log and "norvane_" not in r.log + r.stdout
    inode = os.stat(path).st_ino

    time.sleep(1.1)
    r = update(norvane, install, location, "-mt", str(path))
    assert r.code == 1
    failed = read_metrics(path)
    assert failed["norvane_last_run_result"] == 1
    assert failed["norvane_last_run_timestamp_seconds"] > good["norvane_last_run_timestamp_seconds"]
    # The success is the earlier run's, read back from the file.
    assert failed["norvane_last_success_timestamp_seconds"] == \
        good["norvane_last_success_timestamp_seconds"]
    assert failed["norvane_files{failed}"] == 1
    # Replaced by a rename, with nothing left beside it.
    assert os.stat(path).st_ino != inode
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("norvane.prom")) == \
        ["norvane.prom"]

    # A dry run is no success either, and a run that never succeeded says 0.
    r = update(norvane, install, location, "-dr", "-sn", "-mt", str(path))
    assert r.code == 0
    dry = read_metrics(path)
    assert dry["norvane_last_success_timestamp_seconds"] == \
        good["norvane_last_success_timestamp_seconds"]
    assert dry["norvane_bytes_received"] == 0
    path.unlink()
    assert update(norvane, install, location, "-mt", str(path)).code == 1
    assert read_metrics(path)["norvane_last_success_timestamp_seconds"] == 0


def test_locations_that_failed_are_counted(norvane, tmp_path, install, http_server):
    write_list(http_server.root, {"a.txt": b"alpha\n"})
    refused = "http://127.0.0.1:%d/" % closed_port()
    write_ini(tmp_path, servers=[refused, refused + "x/", http_server.url])
    path = tmp_path / "norvane.prom"
    r = norvane(*install.args(), "-mt", str(path))
    assert r.code == 0
    assert read_metrics(path)["norvane_locations_failed"] == 2


@pytest.mark.skipif(MINISIGN is None, reason="the minisign package is missing")
def test_a_signed_set_gives_its_version_and_expiry(norvane, tmp_path, install, keys,
                                                   make_http_server):
    location = Server_Location(make_http_server())
    build(location.root, {"daily.vdb": b"signed\n"}, keys[0], "--version", "42", "--expires",
          "2030-01-19T00:00:00Z")
    write_ini(tmp_path, servers=[location.url], extra=trust_settings(keys[1]))
    path = tmp_path / "norvane.prom"
    r = norvane(*install.args(), "-mt", str(path))
    assert r.code == 0, r.stdout
    metrics = read_metrics(path)
    assert metrics["norvane_signed_set_version"] == 42
    assert metrics["norvane_signed_set_expiry_timestamp_seconds"] == \
        calendar.timegm((2030, 1, 19, 0, 0, 0))
