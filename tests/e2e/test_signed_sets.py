"""A client with keys takes only signed update sets: sets published with norvane-publish and
signed with the stock minisign are accepted; a forged, changed, rolled-back, mixed-up, expired,
revoked or unsigned one is refused with its line and code, nothing is installed from it, and
the next location is tried."""

import hashlib
import re
import shutil
import subprocess
import time
import zlib

import pytest

from conftest import BINARY
from test_publish import MINISIGN, forge_crc, keys, minisign_keys, publish, run  # noqa: F401
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import (BANNER, LIST_NAME, MESSAGE_7, MESSAGE_9, QUICK_DONE, Dir_Location,
                            Install, Server_Location, files_in, write_ini)

pytestmark = pytest.mark.skipif(MINISIGN is None, reason="the minisign package is missing")

MANIFEST, SIGNATURE = "kavrel32.man", "kavrel32.man.minisig"
SET = {"daily.vdb": b"signatures\n" * 300, "engine.vdb": bytes(range(256)) * 20,
       "Readme.txt": b"read me\n"}
GOOD = {"daily.vdb": b"good signatures\n" * 10, "Readme.txt": b"good read me\n"}
SIGNED_LINES = ["Download file kavrel32.man.minisig . OK", "Download file kavrel32.man . OK"]


def lines_of(*lines):
    return "".join(line + "\n" for line in lines)


def fetched(files):
    """The progress lines of a run that fetches `files` of a signed location."""
    return SIGNED_LINES + ["Download file kavrel32.lst . OK"] + [
        "Download new file %s %s OK" % (name, "." * ((len(files[name]) + 1023) // 1024))
        for name in sorted(files, key=lambda n: n.encode())]


def key_line(public):
    return public.read_text().splitlines()[1]


def key_id(public):
    return public.read_text().splitlines()[0].split()[-1]


def build(root, files, secret, *args):
    root.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (root / name).write_bytes(data)
    done = publish("build", root, "--key", secret, *args)
    assert done.returncode == 0, done.err
    return root


def sign_with_minisign(root, secret, legacy=False):
    (root / SIGNATURE).unlink()
    done = run(MINISIGN, "-S", *(["-l"] if legacy else []), "-s", secret, "-m", root / MANIFEST)
    assert done.returncode == 0, done.err


def edit_manifest(root, edit, secret):
    """Changes the manifest's lines with `edit` and signs it again with the minisign key."""
    lines = (root / MANIFEST).read_text().splitlines()
    edit(lines)
    (root / MANIFEST).write_text("".join(line + "\n" for line in lines))
    sign_with_minisign(root, secret)


def trust_settings(*public_keys, extra=""):
    return "[Trust]\n" + "".join("Key%d=%s\n" % (n, key_line(p))
                                 for n, p in enumerate(public_keys, 1)) + extra


@pytest.fixture
def signed(tmp_path, keys, minisign_keys, make_http_server):
    """A location to refuse, signed with the stock minisign, and a good one signed by
    norvane-publish, both served over HTTP; the clients know both keys."""

    class Locations:
        bad = Server_Location(make_http_server())
        good = Server_Location(make_http_server())

    build(Locations.bad.root, SET, keys[0])
    sign_with_minisign(Locations.bad.root, minisign_keys[0])
    build(Locations.good.root, GOOD, keys[0], "--version", "1000")
    return Locations


@pytest.mark.parametrize("signer", ["norvane-publish", "minisign", "minisign legacy"])
@pytest.mark.parametrize("kind", ["http", "dir"])
def test_a_signed_set_is_accepted_and_remembered(norvane, tmp_path, install, keys, minisign_keys,
                                                 make_http_server, kind, signer):
    location = (Server_Location(make_http_server()) if kind == "http"
                else Dir_Location(tmp_path / "location"))
    build(location.root, SET, keys[0])
    public = keys[1]
    if signer != "norvane-publish":
        sign_with_minisign(location.root, minisign_keys[0], legacy=signer.endswith("legacy"))
        public = minisign_keys[1]
    write_ini(tmp_path, servers=[location.url], extra=trust_settings(public))

    r = norvane(*install.args())

    assert r.code == 0, r.stdout
    assert r.stdout == BANNER + "Update from %s\n" % location.shown + lines_of(*fetched(SET))
    assert install.base_files() == SET
    manifest = (location.root / MANIFEST).read_bytes()
    assert (tmp_path / "Norvane.trust").read_text() == "norvane-trust 1\n%s 1 %s\n" % (
        key_id(public), hashlib.sha256(manifest).hexdigest())
    if kind == "http":
        # All three files of the set are revalidated by caches between, as the list is.
        asked = {q["path"]: q["headers"].get("Cache-Control") for q in location.requests()}
        assert [asked["/" + name] for name in (SIGNATURE, MANIFEST, LIST_NAME)] == ["max-age=0"] * 3


def append_list_line(root):
    with open(root / LIST_NAME, "ab") as listing:
        listing.write(b"+more.vdb,00000000\n")


def change_list_crc(root):
    text = (root / LIST_NAME).read_text()
    crc = "%08X" % zlib.crc32(SET["daily.vdb"])
    (root / LIST_NAME).write_text(text.replace(crc, "%08X" % (int(crc, 16) ^ 1)))


def state_line(public, version, digest="ab" * 32):
    return "norvane-trust 1\n%s %d %s\n" % (key_id(public), version, digest)


def drop_record(lines):
    lines[:] = [line for line in lines if not line.endswith(" daily.vdb")]


def other_crc(lines):
    lines[:] = [re.sub(r"^(file \d+ )([0-9A-F]{8})( .* daily\.vdb)$",
                       lambda m: m[1] + "%08X" % (int(m[2], 16) ^ 1) + m[3], line)
                for line in lines]


def expire(lines):
    lines[2] = "expires 2020-01-01T00:00:00Z"


# Each case: what is done to the refused location (given its root and the keys' secret and
# public files), the settings or state the client has, the line the refusal prints and the code
# of a run that has no other location.
REFUSALS = {
    "unsigned": (lambda root, ms, mp: (root / SIGNATURE).unlink(), "", None,
                 "Error: unsigned location: no kavrel32.man.minisig", 13),
    "no manifest": (lambda root, ms, mp: (root / MANIFEST).unlink(), "", None,
                    "Error: unsigned location: no kavrel32.man", 13),
    "bad signature": (lambda root, ms, mp: (root / MANIFEST).write_text(
                          (root / MANIFEST).read_text().replace("version 1\n", "version 9\n")),
                      "", None, "Error: bad signature of the manifest by key {bad}", 13),
    "unknown key": (lambda root, ms, mp: None, "no minisign key", None,
                    "Error: manifest signed by unknown key {bad}", 13),
    "revoked key": (lambda root, ms, mp: None, "Revoked={bad}\n", None,
                    "Error: manifest signed by revoked key {bad}", 13),
    "changed list": (lambda root, ms, mp: change_list_crc(root), "", None,
                     "Error: list file hash mismatch: kavrel32.lst", 13),
    "longer list": (lambda root, ms, mp: append_list_line(root), "", None,
                    "Error: list file size mismatch: kavrel32.lst is not the manifest's {size} "
                    "bytes", 13),
    "no record": (lambda root, ms, mp: edit_manifest(root, drop_record, ms), "", None,
                  "Error: no manifest record for daily.vdb", 13),
    "other crc": (lambda root, ms, mp: edit_manifest(root, other_crc, ms), "", None,
                  "Error: list file and manifest differ in the CRC of daily.vdb", 13),
    "rolled back": (lambda root, ms, mp: None, "", lambda mp: state_line(mp, 5),
                    "Error: rollback from version 5 to 1 by key {bad}", 14),
    "mixed up": (lambda root, ms, mp: None, "", lambda mp: state_line(mp, 1),
                 "Error: manifest version 1 by key {bad} differs from the one accepted before",
                 13),
    "expired": (lambda root, ms, mp: edit_manifest(root, expire, ms), "", None,
                "Error: manifest expired on 2020-01-01T00:00:00Z", 14),
    "signature not served for now": (
        lambda root, ms, mp: None, "", None, MESSAGE_7.lstrip("\n"), 11),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_a_refused_set_installs_nothing_and_the_next_location_is_tried(
        norvane, tmp_path, install, keys, minisign_keys, signed, case):
    change, settings, state, line, code = REFUSALS[case]
    list_size = (signed.bad.root / LIST_NAME).stat().st_size
    change(signed.bad.root, minisign_keys[0], minisign_keys[1])
    if case == "signature not served for now":
        signed.bad.control({"/" + SIGNATURE: {"status": 503}})
    line = line.format(bad=key_id(minisign_keys[1]), size=list_size)
    settings = settings.format(bad=key_id(minisign_keys[1]))
    known = [keys[1]] if settings == "no minisign key" else [minisign_keys[1], keys[1]]
    extra = trust_settings(*known, extra=settings if "=" in settings else "")
    if state:
        (tmp_path / "Norvane.trust").write_text(state(minisign_keys[1]))
    state_before = (tmp_path / "Norvane.trust").read_bytes() if state else None

    write_ini(tmp_path, servers=[signed.bad.url], extra=extra)
    alone = norvane(*install.args())
    # Nothing the refused location delivered stays behind.
    alone_left = install.temp_files()
    write_ini(tmp_path, servers=[signed.bad.url, signed.good.url], extra=extra)
    r = norvane(*install.args())

    assert alone.code == code, alone.stdout
    assert alone.stdout.endswith("\n" + line + "\n"), alone.stdout
    assert alone_left == {}
    assert install.base_files() == GOOD
    assert r.code == 0, r.stdout
    refused, _, rest = r.stdout.partition("\n" + line + "\n")
    assert refused.startswith(BANNER + "Update from %s\n" % signed.bad.url), r.stdout
    assert rest == "Update from %s\n" % signed.good.url + lines_of(*fetched(GOOD))
    # A refused set left no mark on what the client remembers; the accepted one did.
    assert state_before is None or (tmp_path / "Norvane.trust").read_bytes() != state_before
    assert " 1000 " in (tmp_path / "Norvane.trust").read_text()


@pytest.mark.parametrize("served, args, line", [
    ("forged", (), "Error: file hash mismatch: engine.vdb"),
    ("longer", (), "Error: file size mismatch: engine.vdb is not the manifest's 5120 bytes"),
    ("other crc", (), MESSAGE_9),
    # -nc leaves the CRC-32 unchecked, never the record.
    ("other crc", ("-nc",), "Error: file hash mismatch: engine.vdb"),
], ids=["forged", "longer", "other crc", "other crc with -nc"])
@pytest.mark.parametrize("transfers", [1, 8])
def test_a_download_that_is_not_the_published_file_is_not_installed(
        norvane, tmp_path, install, keys, make_http_server, served, args, line, transfers):
    location = Server_Location(make_http_server())
    build(location.root, SET, keys[0])
    original = SET["engine.vdb"]
    if served == "forged":
        # The same size and CRC-32, other bytes: what CRC-32 alone cannot tell.
        body = b"MZ evil" + original[7:-4]
        body += forge_crc(body, zlib.crc32(original))
        assert len(body) == len(original) and zlib.crc32(body) == zlib.crc32(original)
    elif served == "longer":
        body = original + b"endless data" * 1000
    else:
        body = original[:-1] + b"x"
    (location.root / "engine.vdb").write_bytes(body)
    # Several at once, each download is held to its record as the single one is.
    write_ini(tmp_path, servers=[location.url],
              extra=trust_settings(keys[1]) + "[Transfer]\nTransfers=%d\n" % transfers)

    r = norvane(*install.args(), *args)

    assert r.code == 4, r.stdout
    assert r.stdout.endswith("Download new file engine.vdb .....CRC Error\n" + line + "\n")
    assert install.base_files() == {}
    # No byte beyond the manifest's size was taken.
    assert len(install.temp_files()["engine.vdb"]) == min(len(body), len(original))


BIG = {"big.vdb": bytes(range(251)) * 4000, "Readme.txt": b"read me\n"}  # about 1 MB
BROKEN_AT = 300000


@pytest.mark.parametrize("when", ["within the run", "in the next run"])
@pytest.mark.parametrize("transfers", [1, 8])
def test_a_continued_download_is_held_to_its_record_whole(norvane, tmp_path, install, keys,
                                                          make_http_server, when, transfers):
    """The bytes before the break count towards the SHA-256 once, never written twice: a copy
    that joined them wrongly would fail its record."""
    location = Server_Location(make_http_server())
    build(location.root, BIG, keys[0])
    location.server.control({"/big.vdb": {"close_after": BROKEN_AT, "times": 1,
                                          "method": "GET"}})
    retries = "Retries=1\nRetryBudget=2\n" if when == "within the run" else ""
    write_ini(tmp_path, servers=[location.url], extra=trust_settings(keys[1]) + (
        "[Transfer]\nResume=1\nTransfers=%d\n%s" % (transfers, retries)))

    r = norvane(*install.args())
    if when == "in the next run":
        assert r.code == 2, r.stdout
        assert install.temp_files()["big.vdb"] == BIG["big.vdb"][:BROKEN_AT]
        r = norvane(*install.args())

    assert r.code == 0, r.stdout
    assert install.base_files() == BIG
    ranges = [q["headers"].get("Range") for q in location.requests()
              if q["method"] == "GET" and q["path"] == "/big.vdb"]
    assert ranges[-1] == "bytes=%d-" % BROKEN_AT


def test_a_manifest_over_manifest_max_is_refused_unread(norvane, tmp_path, install, keys,
                                                       make_http_server):
    location = Server_Location(make_http_server())
    build(location.root, SET, keys[0])
    # A location that would send a manifest without end.
    location.control({"/" + MANIFEST: {"content": "version 1\n" * 100000}})
    write_ini(tmp_path, servers=[location.url],
              extra=trust_settings(keys[1], extra="ManifestMax=2000\n"))

    r = norvane(*install.args())

    assert r.code == 13, r.stdout
    assert r.stdout.endswith("Download file kavrel32.man .. OK\n"
                             "Error: manifest larger than ManifestMax (2000 bytes)\n")
    # No more than one byte beyond the limit was taken, and that is gone again.
    assert [q["path"] for q in location.requests()] == ["/" + SIGNATURE, "/" + MANIFEST]
    assert install.temp_files() == {}
    assert install.base_files() == {}


def test_a_set_refused_for_its_list_leaves_no_version_behind(norvane, tmp_path, install, keys,
                                                             make_http_server):
    # A mirror half-way through a sync: the new manifest beside the old list. The next mirror
    # still serves the whole older set, which is then the one to take.
    syncing, older = (Server_Location(make_http_server()) for _ in range(2))
    build(syncing.root, SET, keys[0], "--version", "5")
    change_list_crc(syncing.root)
    build(older.root, GOOD, keys[0], "--version", "3")
    write_ini(tmp_path, servers=[syncing.url, older.url], extra=trust_settings(keys[1]))

    r = norvane(*install.args())

    assert r.code == 0, r.stdout
    assert "\nError: list file hash mismatch: kavrel32.lst\nUpdate from %s\n" % older.url in r.stdout
    assert install.base_files() == GOOD
    assert (tmp_path / "Norvane.trust").read_text().split()[3] == "3"


def trust_state(tmp_path):
    return {line.split()[0]: line.split()[1]
            for line in (tmp_path / "Norvane.trust").read_text().splitlines()[1:]}


def test_rotation_to_a_second_key_never_takes_the_first_keys_older_set_again(
        norvane, tmp_path, install, keys, make_http_server):
    location = Server_Location(make_http_server())
    build(location.root, SET, keys[0], "--version", "5")
    replay = tmp_path / "replay"
    shutil.copytree(location.root, replay)
    new_secret, new_public = tmp_path / "keys" / "next.key", tmp_path / "keys" / "next.pub"
    assert publish("keygen", "--key", new_secret, "--pub", new_public,
                   "--no-passphrase").returncode == 0
    write_ini(tmp_path, servers=[location.url], extra=trust_settings(keys[1], new_public))
    assert norvane(*install.args()).code == 0

    # The publisher switches keys and goes on counting from 6.
    (location.root / "daily.vdb").write_bytes(b"new signatures\n")
    build(location.root, {}, new_secret)
    switched = norvane(*install.args())
    assert switched.code == 0, switched.stdout
    # A mirror (or anyone between) serves the first key's set again.
    location.control({"roots": [{"after": len(location.requests()), "root": str(replay)}]})
    replayed = norvane(*install.args())

    assert replayed.code == 14, replayed.stdout
    assert replayed.stdout.endswith("\nError: rollback from version 6 of key %s to 5 by key %s\n"
                                    % (key_id(new_public), key_id(keys[1])))
    assert install.base_files()["daily.vdb"] == b"new signatures\n"
    assert trust_state(tmp_path) == {key_id(keys[1]): "5", key_id(new_public): "6"}

    # Once the first key is revoked, its record drops out with the next set accepted.
    location.control({})
    write_ini(tmp_path, servers=[location.url],
              extra=trust_settings(new_public, extra="Revoked=%s\n" % key_id(keys[1])))
    later = norvane(*install.args())
    assert later.code == 0, later.stdout
    assert later.stdout.endswith(lines_of(*SIGNED_LINES, "Download file kavrel32.lst . OK"))
    assert trust_state(tmp_path) == {key_id(new_public): "6"}


@pytest.mark.parametrize("check_expiry, code", [("", 14), ("CheckExpiry=0\n", 0)])
def test_check_expiry_0_takes_an_expired_manifest(norvane, tmp_path, install, keys,
                                                  minisign_keys, signed, check_expiry, code):
    edit_manifest(signed.bad.root, expire, minisign_keys[0])
    write_ini(tmp_path, servers=[signed.bad.url],
              extra=trust_settings(minisign_keys[1], extra=check_expiry))

    r = norvane(*install.args())

    assert r.code == code, r.stdout
    assert install.base_files() == (SET if code == 0 else {})


def test_the_quick_check_ends_a_run_only_on_the_manifest_accepted_last_time(
        norvane, tmp_path, install, keys, make_http_server):
    location = Server_Location(make_http_server())
    build(location.root, SET, keys[0])
    write_ini(tmp_path, servers=[location.url], extra=trust_settings(keys[1]))
    first = norvane(*install.args(), "-qu")
    assert first.code == 0, first.stdout
    # The kept set is a signed location of its own, installed list first.
    assert files_in(install.base) == dict(SET, **{
        name: (location.root / name).read_bytes() for name in (LIST_NAME, MANIFEST, SIGNATURE)})
    verified = publish("verify", install.base, "--pub", keys[1])
    assert verified.returncode == 0, verified.err

    same = norvane(*install.args(), "-qu")
    # A new manifest over the same list: the list's time alone would end the run.
    assert publish("refresh", location.root, "--key", keys[0]).returncode == 0
    refreshed = norvane(*install.args(), "-qu")

    assert same.code == 0
    assert same.stdout == BANNER + "Update from %s\n" % location.url + lines_of(
        *SIGNED_LINES, QUICK_DONE)
    assert not install.temp.exists()
    assert refreshed.code == 0
    assert refreshed.stdout == BANNER + "Update from %s\n" % location.url + lines_of(
        *SIGNED_LINES, "Download file kavrel32.lst . OK")
    assert (install.base / MANIFEST).read_bytes() == (location.root / MANIFEST).read_bytes()
    assert " 2 " in (tmp_path / "Norvane.trust").read_text()


def test_a_damaged_state_file_stops_the_run_before_anything_is_fetched(
        norvane, tmp_path, install, keys, make_http_server):
    location = Server_Location(make_http_server())
    build(location.root, SET, keys[0])
    write_ini(tmp_path, servers=[location.url], extra=trust_settings(keys[1]))
    (tmp_path / "Norvane.trust").write_text("not a state file\n")

    r = norvane(*install.args())

    assert r.code == 3
    assert r.stdout == BANNER + "Error: cannot read Norvane.trust: Bad message\n"
    assert location.requests() == []


def test_two_runs_from_one_directory_never_lower_the_version_they_share(
        norvane, tmp_path, keys, make_http_server):
    """Two product directories updated from one working directory share Norvane.trust: a run
    that read it before another accepted a newer set must not write its older version over
    that one's."""
    location = Server_Location(make_http_server())
    build(location.root, SET, keys[0], "--version", "5")
    newer = tmp_path / "newer"
    shutil.copytree(location.root, newer)
    build(newer, {"daily.vdb": b"newer signatures\n"}, keys[0], "--version", "6")
    write_ini(tmp_path, servers=[location.url], extra=trust_settings(keys[1]))
    first, second = (Install(tmp_path / name) for name in ("first", "second"))
    # The first run's list is held back once it has judged version 5; every later request is
    # answered from the newer set.
    location.control({"/" + LIST_NAME: {"hold": True, "times": 1},
                      "roots": [{"after": 3, "root": str(newer)}]})

    env = dict(norvane.env)
    held = subprocess.Popen([str(BINARY), *first.args()], cwd=tmp_path, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while not any(q["path"] == "/" + LIST_NAME for q in location.requests()):
            assert held.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        overtaking = norvane(*second.args())
        assert overtaking.code == 0, overtaking.stdout
        assert trust_state(tmp_path) == {key_id(keys[1]): "6"}
        location.control({"roots": [{"after": 3, "root": str(newer)}]})
        out, _ = held.communicate(timeout=60)
    finally:
        if held.poll() is None:
            held.kill()
            held.wait()

    assert trust_state(tmp_path) == {key_id(keys[1]): "6"}
    assert held.returncode == 14, out
    assert out.decode("latin-1").endswith("Download file kavrel32.lst . OK\n"
                                          "Error: rollback from version 6 to 5 by key %s\n"
                                          % key_id(keys[1]))
    assert second.base_files()["daily.vdb"] == b"newer signatures\n"
    assert first.base_files() == {}


def test_a_run_that_cannot_have_the_state_files_lock_ends_with_15_and_installs_nothing(
        norvane, tmp_path, install, keys, make_http_server):
    location = Server_Location(make_http_server())
    build(location.root, SET, keys[0])
    write_ini(tmp_path, servers=[location.url], extra=trust_settings(keys[1]))
    lock = tmp_path / "Norvane.trust.lock"
    lock.touch()
    # -o: the lock goes with flock itself, not with the command it waits for.
    holder = subprocess.Popen(["flock", "-o", str(lock), "sleep", "60"],
                              stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while subprocess.run(["flock", "-n", str(lock), "true"]).returncode == 0:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        r = norvane(*install.args())
    finally:
        holder.kill()
        holder.wait()

    assert r.code == 15, r.stdout
    assert r.stdout.endswith("Download file kavrel32.lst . OK\n"
                             "Error: another run holds Norvane.trust\n")
    assert install.base_files() == {}
    assert not (tmp_path / "Norvane.trust").exists()
