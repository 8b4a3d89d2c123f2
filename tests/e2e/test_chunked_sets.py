"""Chunked sets, the publisher's side: `norvane-publish build --chunks` writes the plain set and
beside it the chunk store, the indexes and the signed chunk file, each held here against a
reader written from the format's description (chunk_oracle.py), the stock minisign and the
stock zstd; rebuilds keep every stored object; refresh and verify; and the client of the main
before chunked sets, and today's without chunks, install such a set whole."""

import hashlib
import os
import random
import shutil
import subprocess

import pytest

import chunk_oracle
from conftest import ROOT
from squid_proxy import SQUID, Squid
from old_client import old_client, run_old
from test_publish import MINISIGN, keys, minisign_keys, publish, run  # noqa: F401 - fixtures
from test_signed_sets import fetched, lines_of, trust_settings
from update_helpers import install  # noqa: F401 - fixture
from update_helpers import BANNER, LIST_NAME, Dir_Location, Server_Location, write_ini

ZSTD = shutil.which("zstd", path="/usr/bin:/bin")
pytestmark = [pytest.mark.skipif(MINISIGN is None, reason="the minisign package is missing"),
              pytest.mark.skipif(ZSTD is None, reason="the zstd package is missing")]

MIB = 1024 * 1024
DEFAULT_PARAMS = (2048, 8192, 32768, 2)
OWN = {"kavrel32.lst", "kavrel32.man", "kavrel32.man.minisig"}
CHUNK_FILES = {"kavrel32.chk", "kavrel32.chk.minisig"}


def records(count, seed):
    """Text-like records, as a signature database holds them."""
    rng = random.Random(seed)
    words = ["Trojan", "Worm", "Adware", "Exploit", "Dropper", "Agent", "Win", "Unix", "Js"]
    return b"".join(b"%s.%s.%s-%d:%d:%s\n" % (rng.choice(words).encode(), rng.choice(words).encode(),
                                            rng.choice(words).encode(), 9000000 + i, rng.randrange(9),
                                            rng.randbytes(rng.randrange(4, 24)).hex().encode())
                    for i in range(count))


def chunked_files():
    return {
        "daily.vdb": records(40000, 1),                                   # compresses: zstd frames
        "engine.vdb": random.Random(2).randbytes(MIB + 300000),          # does not: raw chunks
        "at threshold.vdb": random.Random(3).randbytes(MIB),
        "below threshold.vdb": random.Random(4).randbytes(MIB - 1),
        "Readme.txt": b"read me\n",
    }


def build(root, files, secret, *args):
    root.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (root / name).write_bytes(data)
    done = publish("build", root, "--key", secret, *args)
    assert done.returncode == 0, done.err
    return done


def store_objects(root):
    """{relative path: bytes} of everything under chunks/."""
    store = root / "chunks"
    return {str(p.relative_to(root)): p.read_bytes()
            for p in sorted(store.rglob("*")) if p.is_file()}


def unzstd(frame):
    done = subprocess.run([ZSTD, "-d", "-q", "-c"], input=frame, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def chunk_file(root):
    return chunk_oracle.read_chunk_file((root / "kavrel32.chk").read_text("utf-8"))


def test_a_chunked_set_is_the_plain_set_plus_its_chunk_data(tmp_path, keys):
    files = chunked_files()
    chunked = tmp_path / "chunked"
    plain = tmp_path / "plain"
    done = build(chunked, files, keys[0], "--chunks")
    build(plain, files, keys[0])
    assert "3 files cut into " in done.out and "(fastcdc-gear1 2048 8192 32768 2)" in done.out

    # Today's files are those of a plain build, byte for byte but the expiry.
    assert (chunked / LIST_NAME).read_bytes() == (plain / LIST_NAME).read_bytes()
    manifest = (chunked / "kavrel32.man").read_text().splitlines()
    assert manifest[:2] + manifest[3:] == [line for i, line in enumerate(
        (plain / "kavrel32.man").read_text().splitlines()) if i != 2]
    assert {p.name for p in chunked.iterdir()} == set(files) | OWN | CHUNK_FILES | {"chunks"}

    checked = run(MINISIGN, "-V", "-H", "-p", keys[1], "-m", chunked / "kavrel32.chk")
    assert checked.returncode == 0, checked.err
    assert "file:kavrel32.chk\tversion:1" in checked.out

    listing = chunk_file(chunked)
    manifest_bytes = (chunked / "kavrel32.man").read_bytes()
    assert listing["manifest_size"] == len(manifest_bytes)
    assert listing["manifest_sha256"] == hashlib.sha256(manifest_bytes).hexdigest()
    assert sorted(listing["files"]) == ["at threshold.vdb", "daily.vdb", "engine.vdb"]

    referenced = set()
    forms = set()
    for name, record in listing["files"].items():
        data = files[name]
        assert record["size"] == len(data)
        assert record["sha256"] == hashlib.sha256(data).hexdigest()
        raw = (chunked / chunk_oracle.index_path(record["index_sha256"])).read_bytes()
        referenced.add(chunk_oracle.index_path(record["index_sha256"]))
        assert len(raw) == record["index_size"]
        assert hashlib.sha256(raw).hexdigest() == record["index_sha256"]
        index = chunk_oracle.read_index(raw)
        assert index["params"] == DEFAULT_PARAMS
        assert (index["size"], index["sha256"]) == (record["size"], record["sha256"])
        assert [size for _, size, _ in index["chunks"]] == chunk_oracle.cut_points(data, *DEFAULT_PARAMS)
        offset = 0
        for sha256, size, stored in index["chunks"]:
            piece = data[offset:offset + size]
            offset += size
            assert hashlib.sha256(piece).hexdigest() == sha256
            path = chunk_oracle.chunk_path(sha256)
            referenced.add(path)
            object_bytes = (chunked / path).read_bytes()
            if stored == 0:
                assert object_bytes == piece
            else:
                assert len(object_bytes) == stored < size
                assert unzstd(object_bytes) == piece
            forms.add(stored == 0)
    assert forms == {True, False}
    # Nothing in the store that no index names, no temporary file left.
    assert set(store_objects(chunked)) == referenced

    verified = publish("verify", chunked, "--pub", keys[1])
    assert verified.returncode == 0, verified.err
    assert verified.out.splitlines()[1] == (
        "norvane-publish: %s: the chunk file, 3 indexes and %d chunks match"
        % (chunked, len(referenced) - 3))


def test_a_rebuild_keeps_every_stored_object_and_adds_only_the_days_chunks(tmp_path, keys):
    files = chunked_files()
    root = tmp_path / "set"
    build(root, files, keys[0], "--chunks")
    before = {path: (os.stat(root / path).st_ino, os.stat(root / path).st_mtime_ns, data)
              for path, data in store_objects(root).items()}
    old_listing = chunk_file(root)

    # The day's change: records edited in the middle and appended at the end.
    daily = files["daily.vdb"]
    changed = daily[:300000] + records(3, 99) + daily[300100:] + records(400, 100)
    (root / "daily.vdb").write_bytes(changed)
    # What a build killed before its commit left: removed, never taken for a chunk.
    leftover = next((root / "chunks").iterdir()) / ("ab" * 32 + ".7.norvane-tmp")
    leftover.write_bytes(b"half a chunk")
    done = publish("build", root, "--key", keys[0], "--chunks")
    assert done.returncode == 0, done.err
    assert not leftover.exists()
    for path, (inode, mtime, data) in before.items():
        assert (os.stat(root / path).st_ino, os.stat(root / path).st_mtime_ns) == (inode, mtime), path
        assert (root / path).read_bytes() == data, path
    added = set(store_objects(root)) - set(before)
    assert 2 <= len(added) <= 8, added  # a chunk or two per change, and the new index
    listing = chunk_file(root)
    assert listing["files"]["engine.vdb"] == old_listing["files"]["engine.vdb"]
    assert listing["files"]["daily.vdb"]["sha256"] == hashlib.sha256(changed).hexdigest()
    assert publish("verify", root, "--pub", keys[1]).returncode == 0

    # Other parameters cut anew; what was stored stays as it was all the same.
    smaller = publish("build", root, "--key", keys[0], "--chunks", "--chunk-size", "4")
    assert smaller.returncode == 0, smaller.err
    assert "(fastcdc-gear1 1024 4096 16384 2)" in smaller.out
    for path, (inode, mtime, data) in before.items():
        assert (root / path).read_bytes() == data, path
    index = chunk_oracle.read_index(
        (root / chunk_oracle.index_path(chunk_file(root)["files"]["daily.vdb"]["index_sha256"]))
        .read_bytes())
    assert index["params"] == (1024, 4096, 16384, 2)
    assert publish("verify", root, "--pub", keys[1]).returncode == 0


def test_refresh_binds_the_chunk_file_to_the_new_manifest(tmp_path, keys, minisign_keys):
    root = tmp_path / "set"
    build(root, chunked_files(), keys[0], "--chunks")
    old = chunk_file(root)
    refreshed = publish("refresh", root, "--key", keys[0])
    assert refreshed.returncode == 0, refreshed.err
    new = chunk_file(root)
    manifest_bytes = (root / "kavrel32.man").read_bytes()
    assert new["manifest_sha256"] == hashlib.sha256(manifest_bytes).hexdigest()
    assert new["manifest_sha256"] != old["manifest_sha256"]
    assert new["files"] == old["files"]
    checked = run(MINISIGN, "-V", "-H", "-p", keys[1], "-m", root / "kavrel32.chk")
    assert checked.returncode == 0 and "version:2" in checked.out
    assert publish("verify", root, "--pub", keys[1]).returncode == 0

    # A chunk file this key did not sign is never signed again unseen.
    (root / "kavrel32.chk.minisig").unlink()
    assert run(MINISIGN, "-S", "-s", minisign_keys[0], "-m", root / "kavrel32.chk").returncode == 0
    refused = publish("refresh", root, "--key", keys[0])
    assert refused.returncode == 1
    assert refused.err == "norvane-publish: %s/kavrel32.chk is not signed by this key: run build\n" % root
    assert (root / "kavrel32.man").read_bytes() == manifest_bytes


def remove_chunk(root, listing):
    index = chunk_oracle.read_index(
        (root / chunk_oracle.index_path(listing["files"]["engine.vdb"]["index_sha256"])).read_bytes())
    path = chunk_oracle.chunk_path(index["chunks"][2][0])
    (root / path).unlink()
    return 1, "Error: cannot read %s/%s: No such file or directory" % (root, path)


def flip_raw_chunk(root, listing):
    index = chunk_oracle.read_index(
        (root / chunk_oracle.index_path(listing["files"]["engine.vdb"]["index_sha256"])).read_bytes())
    path = chunk_oracle.chunk_path(index["chunks"][1][0])
    data = bytearray((root / path).read_bytes())
    data[100] ^= 1
    (root / path).write_bytes(bytes(data))
    return 4, "Error: chunk %s of engine.vdb: chunk hash mismatch" % path


def cut_frame(root, listing):
    index = chunk_oracle.read_index(
        (root / chunk_oracle.index_path(listing["files"]["daily.vdb"]["index_sha256"])).read_bytes())
    sha256, _, stored = index["chunks"][0]
    path = chunk_oracle.chunk_path(sha256)
    (root / path).write_bytes((root / path).read_bytes()[:-1])
    return 4, "Error: chunk %s of daily.vdb: chunk of %d bytes, the index says %d" % (
        path, stored - 1, stored)


def remove_index(root, listing):
    path = chunk_oracle.index_path(listing["files"]["daily.vdb"]["index_sha256"])
    (root / path).unlink()
    return 1, "Error: cannot read %s/%s: No such file or directory" % (root, path)


def edit_chunk_file(root, listing):
    with open(root / "kavrel32.chk", "ab") as text:
        text.write(b"index 114 " + b"0" * 64 + b" 5 " + b"0" * 64 + b" zzz\n")
    return 13, "Error: bad signature of the chunk file by key {key}"


def unsigned_chunk_file(root, listing):
    (root / "kavrel32.chk.minisig").unlink()
    return 13, "Error: unsigned chunk file: no kavrel32.chk.minisig"


@pytest.mark.parametrize("fault", [remove_chunk, flip_raw_chunk, cut_frame, remove_index,
                                   edit_chunk_file, unsigned_chunk_file])
def test_verify_finds_each_fault_of_the_chunk_data(tmp_path, keys, fault):
    root = tmp_path / "set"
    build(root, chunked_files(), keys[0], "--chunks")
    code, line = fault(root, chunk_file(root))
    verified = publish("verify", root, "--pub", keys[1])
    assert verified.returncode == code, verified.err
    assert verified.err == line.format(key=keys[1].read_text().splitlines()[0].split()[-1]) + "\n"


def test_a_chunk_file_of_an_older_manifest_is_refused(tmp_path, keys):
    root = tmp_path / "set"
    files = chunked_files()
    build(root, files, keys[0], "--chunks")
    old = {name: (root / name).read_bytes() for name in CHUNK_FILES}
    (root / "Readme.txt").write_bytes(b"read me again\n")
    build(root, {}, keys[0], "--chunks")
    for name, data in old.items():
        (root / name).write_bytes(data)
    verified = publish("verify", root, "--pub", keys[1])
    assert verified.returncode == 13
    assert verified.err == "Error: chunk file made for another manifest\n"


def test_a_build_without_chunks_leaves_no_chunk_file_and_keeps_the_store(tmp_path, keys):
    root = tmp_path / "set"
    build(root, chunked_files(), keys[0], "--chunks")
    store = store_objects(root)
    plain = publish("build", root, "--key", keys[0])
    assert plain.returncode == 0, plain.err
    assert plain.err == ""  # the store is no file of the set, and no word is said of it
    assert "removed the chunk file of an earlier build" in plain.out
    assert not any((root / name).exists() for name in CHUNK_FILES)
    assert store_objects(root) == store
    verified = publish("verify", root, "--pub", keys[1])
    assert verified.returncode == 0, verified.err
    assert len(verified.out.splitlines()) == 1
    # Once no chunk file is left, the store is a directory like any other, as it always was.
    again = publish("build", root, "--key", keys[0])
    assert again.returncode == 0 and again.err == "norvane-publish: skipped chunks: not a regular file\n"


@pytest.mark.parametrize("args, error", [
    (["--chunk-size", "16"], "norvane-publish: --chunk-size needs --chunks\n"),
    (["--chunks", "--chunk-size", "3"], "norvane-publish: --chunk-size takes the average chunk in "
     "KiB, a power of two from 1 to 2048, not 3\n"),
    (["--chunks", "--chunk-size", "4096"], "norvane-publish: --chunk-size takes the average chunk "
     "in KiB, a power of two from 1 to 2048, not 4096\n"),
])
def test_build_refuses_a_chunk_size_it_cannot_cut_with(tmp_path, keys, args, error):
    root = tmp_path / "set"
    root.mkdir()
    (root / "a.txt").write_bytes(b"a")
    done = publish("build", root, "--key", keys[0], *args)
    assert (done.returncode, done.err) == (2, error)
    assert {p.name for p in root.iterdir()} == {"a.txt"}


@pytest.mark.parametrize("client", ["main before chunks", "this build"])
@pytest.mark.parametrize("kind", ["http", "dir"])
def test_a_client_without_chunks_installs_a_chunked_set_whole(tmp_path, keys, make_http_server,
                                                              norvane, install, client, kind):
    location = (Server_Location(make_http_server()) if kind == "http"
                else Dir_Location(tmp_path / "location"))
    files = chunked_files()
    build(location.root, files, keys[0], "--chunks")
    write_ini(tmp_path, servers=[location.url], extra=trust_settings(keys[1]))
    (install.base / "daily.vdb").write_bytes(b"an older daily\n")

    if client == "this build":
        result = norvane(*install.args())
        code, out = result.code, result.stdout
    else:
        done = run_old(old_client(), tmp_path, *install.args())
        code, out = done.returncode, done.out
    assert code == 0, out
    assert out == BANNER + "Update from %s\n" % location.shown + lines_of(*fetched(files))
    assert install.base_files() == files
    if kind == "http":
        asked = [q["path"] for q in location.requests()]
        assert not [path for path in asked if "chunk" in path or path.endswith(".chk")], asked


def test_the_site_proxy_keeps_the_store_and_asks_for_the_chunk_file_each_time(
        tmp_path, keys, make_http_server):
    """docs/fleet-squid.conf's refresh rules in a real squid, against an origin that sends only
    Last-Modified: a chunk is asked of the origin once, the chunk file on every request."""
    if not os.access(SQUID, os.X_OK):
        pytest.fail("squid is missing: scripts/bootstrap installs it")
    rules = "\n".join(line for line in (ROOT / "docs" / "fleet-squid.conf").read_text().splitlines()
                      if line.startswith("refresh_pattern"))
    assert "/chunks/" in rules
    origin = Server_Location(make_http_server())
    build(origin.root, {"daily.vdb": records(40000, 1)}, keys[0], "--chunks")
    listing = chunk_file(origin.root)
    index = chunk_oracle.index_path(listing["files"]["daily.vdb"]["index_sha256"])
    chunk = chunk_oracle.chunk_path(
        chunk_oracle.read_index((origin.root / index).read_bytes())["chunks"][0][0])
    squid = Squid(refresh=rules)
    try:
        for _ in range(3):
            for path in (index, chunk, "kavrel32.chk"):
                assert squid.get(origin.url + path) == (origin.root / path).read_bytes()
    finally:
        squid.stop()
    asked = [q["path"] for q in origin.requests()]
    assert asked.count("/" + index) == 1 and asked.count("/" + chunk) == 1
    assert asked.count("/kavrel32.chk") == 3
