"""norvane-publish against the stock minisign, both ways, on directories the tests make."""

import os
import pathlib
import re
import select
import shutil
import stat
import subprocess
import time
import zlib

import pytest

from conftest import BINARY, ROOT

PUBLISH = pathlib.Path(os.environ.get("NORVANE_PUBLISH_BIN",
                                      BINARY.parent / "norvane-publish")).resolve()
MINISIGN = shutil.which("minisign", path="/usr/bin:/bin")

pytestmark = pytest.mark.skipif(MINISIGN is None, reason="the minisign package is missing")

SET_FILES = {
    "engine.dll": bytes(range(256)) * 40,
    "daily.vdb": b"signatures\n" * 100,
    "Readme.txt": b"read me\n",
    "empty.txt": b"",
    "name with blanks.txt": b"blanks\n",
}


def run(*args, cwd=None, input_bytes=None):
    # A session of its own: no controlling terminal to ask a passphrase at.
    proc = subprocess.run([str(a) for a in args], cwd=cwd, input=input_bytes,
                          capture_output=True, timeout=60, start_new_session=True,
                          env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
    proc.out = proc.stdout.decode("utf-8", "replace")
    proc.err = proc.stderr.decode("utf-8", "replace")
    return proc


def publish(*args):
    return run(PUBLISH, *args)


def make_set(root, files=SET_FILES):
    root.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (root / name).write_bytes(data)
    return root


@pytest.fixture
def keys(tmp_path):
    """A key pair of norvane-publish without passphrase."""
    secret, public = tmp_path / "keys" / "secret.key", tmp_path / "keys" / "public.key"
    secret.parent.mkdir()
    done = publish("keygen", "--key", secret, "--pub", public, "--no-passphrase")
    assert done.returncode == 0, done.err
    return secret, public


@pytest.fixture
def minisign_keys(tmp_path):
    """A key pair of the stock minisign without password."""
    secret, public = tmp_path / "mkeys" / "minisign.key", tmp_path / "mkeys" / "minisign.pub"
    secret.parent.mkdir()
    done = run(MINISIGN, "-G", "-W", "-s", secret, "-p", public)
    assert done.returncode == 0, done.err
    return secret, public


def manifest_lines(root):
    return (root / "kavrel32.man").read_text("utf-8").splitlines()


def forge_crc(data, target):
    """Four bytes that give `data` followed by them the CRC-32 `target`: CRC-32 is linear, so
    the register can be steered anywhere by four bytes."""
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    top = {entry >> 24: index for index, entry in enumerate(table)}
    indices = []
    register = target ^ 0xFFFFFFFF
    for _ in range(4):
        index = top[register >> 24]
        indices.append(index)
        register = ((register ^ table[index]) << 8) & 0xFFFFFFFF
    register = zlib.crc32(data) ^ 0xFFFFFFFF
    patch = bytearray()
    for index in reversed(indices):
        patch.append((register ^ index) & 0xFF)
        register = (register >> 8) ^ table[index]
    return bytes(patch)


def test_keygen_writes_a_private_secret_key_and_a_minisign_public_key(keys):
    secret, public = keys
    assert stat.S_IMODE(secret.stat().st_mode) == 0o600
    assert secret.read_text().startswith("norvane-publish secret key ")
    assert "-----BEGIN PRIVATE KEY-----" in secret.read_text()
    comment, line = public.read_text().splitlines()
    key_id = secret.read_text().splitlines()[0].split()[-1]
    assert comment == "untrusted comment: minisign public key " + key_id
    assert len(line) == 56 and line.startswith("RW")
    # An existing key is never overwritten by accident.
    again = publish("keygen", "--key", secret, "--pub", public, "--no-passphrase")
    assert again.returncode == 1 and "exists; --force replaces it" in again.err


def test_the_stock_minisign_verifies_a_set_built_by_norvane_publish(tmp_path, keys):
    secret, public = keys
    root = make_set(tmp_path / "set")
    done = publish("build", root, "--key", secret, "--expires", "14d")
    assert done.returncode == 0, done.err
    assert "version 1, 5 files" in done.out

    listed = (root / "kavrel32.lst").read_bytes()
    names = sorted(SET_FILES, key=lambda n: n.encode())
    assert listed == b"".join(b"+%s,%08X\n" % (n.encode(), zlib.crc32(SET_FILES[n]))
                              for n in names)
    lines = manifest_lines(root)
    assert lines[:2] == ["norvane-manifest 1", "version 1"]
    assert lines[3].split(" ")[1] == str(len(listed))
    assert [line.split(" ", 4)[4] for line in lines[4:]] == names
    assert sorted(p.name for p in root.iterdir()) == sorted(
        list(SET_FILES) + ["kavrel32.lst", "kavrel32.man", "kavrel32.man.minisig"])

    # -H: minisign insists on the prehashed kind.
    checked = run(MINISIGN, "-V", "-H", "-p", public, "-m", root / "kavrel32.man")
    assert checked.returncode == 0, checked.err
    assert "Signature and comment signature verified" in checked.out
    assert "file:kavrel32.man\tversion:1" in checked.out

    verified = publish("verify", root, "--pub", public)
    assert verified.returncode == 0, verified.err
    assert "the list and 5 files match" in verified.out


@pytest.mark.parametrize("legacy", [False, True], ids=["prehashed", "legacy"])
def test_verify_accepts_a_manifest_signed_by_the_stock_minisign(tmp_path, keys, minisign_keys,
                                                                legacy):
    root = make_set(tmp_path / "set")
    assert publish("build", root, "--key", keys[0]).returncode == 0
    (root / "kavrel32.man.minisig").unlink()
    signed = run(MINISIGN, "-S", *(["-l"] if legacy else []), "-s", minisign_keys[0],
                 "-m", root / "kavrel32.man")
    assert signed.returncode == 0, signed.err

    verified = publish("verify", root, "--pub", minisign_keys[1])
    assert verified.returncode == 0, verified.err
    # Our own key did not sign this one.
    refused = publish("verify", root, "--pub", keys[1])
    assert refused.returncode == 13
    key_id = minisign_keys[1].read_text().split()[-2]
    assert refused.err == "Error: manifest signed by unknown key %s\n" % key_id


def test_verify_catches_a_file_with_the_right_crc_but_other_content(tmp_path, keys):
    root = make_set(tmp_path / "set")
    assert publish("build", root, "--key", keys[0]).returncode == 0
    original = SET_FILES["engine.dll"]
    forged = b"MZ evil" + original[7:-4]
    forged += forge_crc(forged, zlib.crc32(original))
    assert len(forged) == len(original) and zlib.crc32(forged) == zlib.crc32(original)
    (root / "engine.dll").write_bytes(forged)

    verified = publish("verify", root, "--pub", keys[1])
    assert verified.returncode == 4
    assert verified.err == "Error: file hash mismatch: engine.dll\n"


def test_verify_refuses_an_unsigned_a_tampered_and_an_expired_set(tmp_path, keys,
                                                                  minisign_keys):
    root = make_set(tmp_path / "set")
    assert publish("build", root, "--key", keys[0]).returncode == 0
    (root / "kavrel32.lst").write_bytes((root / "kavrel32.lst").read_bytes() + b"+x,0\n")
    tampered = publish("verify", root, "--pub", keys[1])
    assert tampered.returncode == 13
    assert "Error: list file size mismatch: kavrel32.lst has " in tampered.err

    assert publish("build", root, "--key", keys[0]).returncode == 0
    lines = manifest_lines(root)
    lines[2] = "expires 2020-01-01T00:00:00Z"
    (root / "kavrel32.man").write_text("\n".join(lines) + "\n")
    assert publish("verify", root, "--pub", keys[1]).returncode == 13  # our signature broke
    (root / "kavrel32.man.minisig").unlink()
    assert run(MINISIGN, "-S", "-s", minisign_keys[0], "-m", root / "kavrel32.man").returncode == 0
    expired = publish("verify", root, "--pub", minisign_keys[1])
    assert expired.returncode == 14
    assert expired.err == "Error: manifest expired on 2020-01-01T00:00:00Z\n"
    assert publish("verify", root, "--pub", minisign_keys[1], "--no-expiry").returncode == 0

    (root / "kavrel32.man.minisig").unlink()
    unsigned = publish("verify", root, "--pub", minisign_keys[1])
    assert unsigned.returncode == 13
    assert unsigned.err == "Error: unsigned location: no kavrel32.man.minisig\n"


def test_build_refuses_names_that_clients_refuse_and_writes_nothing(tmp_path, keys):
    root = make_set(tmp_path / "set", {"good.dll": b"x", "a,b.txt": b"y", "tab\there": b"z"})
    (root / "sub").mkdir()
    done = publish("build", root, "--key", keys[0])
    assert done.returncode == 1
    assert done.err.splitlines() == [
        "norvane-publish: skipped sub: not a regular file",
        'norvane-publish: cannot publish "a,b.txt": clients refuse names with /, \\, :, '
        "a comma or a control character",
        'norvane-publish: cannot publish "tab?here": clients refuse names with /, \\, :, '
        "a comma or a control character",
    ]
    assert sorted(p.name for p in root.iterdir()) == ["a,b.txt", "good.dll", "sub", "tab\there"]


def test_versions_rise_and_refresh_signs_the_unchanged_set_anew(tmp_path, keys):
    secret, public = keys
    root = make_set(tmp_path / "set")
    assert publish("build", root, "--key", secret).returncode == 0
    assert publish("build", root, "--key", secret).returncode == 0
    assert manifest_lines(root)[1] == "version 2"
    lower = publish("build", root, "--key", secret, "--version", "2")
    assert lower.returncode == 1
    assert "version 2 does not rise above the old manifest's 2" in lower.err
    assert publish("build", root, "--key", secret, "--version", "10").returncode == 0

    listed = (root / "kavrel32.lst").read_bytes()
    records = manifest_lines(root)[3:]
    refreshed = publish("refresh", root, "--key", secret, "--expires", "2w")
    assert refreshed.returncode == 0, refreshed.err
    assert manifest_lines(root)[1] == "version 11"
    assert manifest_lines(root)[3:] == records
    assert (root / "kavrel32.lst").read_bytes() == listed
    assert publish("verify", root, "--pub", public).returncode == 0

    (root / "daily.vdb").unlink()
    missing = publish("verify", root, "--pub", public)
    assert missing.returncode == 1
    assert "Error: cannot read %s/daily.vdb: No such file or directory\n" % root in missing.err
    (root / "daily.vdb").write_bytes(SET_FILES["daily.vdb"])

    other = tmp_path / "other"
    other.mkdir()
    assert publish("keygen", "--key", other / "s", "--pub", other / "p",
                   "--no-passphrase").returncode == 0
    foreign = publish("refresh", root, "--key", other / "s")
    assert foreign.returncode == 1 and "run build to sign the set with this key" in foreign.err


def test_refresh_refuses_a_set_whose_files_no_longer_match_it(tmp_path, keys):
    secret, public = keys
    original = SET_FILES["engine.dll"]
    forged = b"MZ evil" + original[7:-4]
    forged += forge_crc(forged, zlib.crc32(original))

    def grown(root):
        (root / "engine.dll").write_bytes(original + b"more")

    def same_crc(root):
        (root / "engine.dll").write_bytes(forged)

    def gone(root):
        (root / "daily.vdb").unlink()

    def longer_list(root):
        with open(root / "kavrel32.lst", "ab") as listing:
            listing.write(b"+more.txt,00000000\n")

    cases = [
        (grown, "Error: file size mismatch: engine.dll has %d bytes, the manifest %d"
         % (len(original) + 4, len(original))),
        (same_crc, "Error: file hash mismatch: engine.dll"),
        (gone, "Error: cannot read {root}/daily.vdb: No such file or directory"),
        (longer_list, "Error: list file size mismatch: kavrel32.lst has {size} bytes, the "
         "manifest {listed}"),
    ]
    for change, line in cases:
        root = make_set(tmp_path / "set")
        assert publish("build", root, "--key", secret).returncode == 0
        listed = (root / "kavrel32.lst").stat().st_size
        signed = {name: (root / name).read_bytes() for name in ("kavrel32.man",
                                                                 "kavrel32.man.minisig")}
        change(root)
        size = (root / "kavrel32.lst").stat().st_size

        refused = publish("refresh", root, "--key", secret)

        assert refused.returncode == 1, change.__name__
        assert refused.err == "%s\nnorvane-publish: %s changed since the manifest was built: " \
            "run build\n" % (line.format(root=root, size=size, listed=listed), root)
        assert {name: (root / name).read_bytes() for name in signed} == signed
        shutil.rmtree(root)


def test_a_passphrase_comes_from_a_file_never_from_the_command_line(tmp_path):
    secret, public = tmp_path / "secret.key", tmp_path / "public.key"
    passphrase = tmp_path / "passphrase"
    passphrase.write_text("long enough words\n")
    passphrase.chmod(0o600)
    made = publish("keygen", "--key", secret, "--pub", public, "--passphrase-file", passphrase)
    assert made.returncode == 0, made.err
    assert "ENCRYPTED PRIVATE KEY" in secret.read_text()
    assert "long enough words" not in secret.read_text() + made.out + made.err

    root = make_set(tmp_path / "set")
    assert publish("build", root, "--key", secret, "--passphrase-file", passphrase).returncode == 0
    wrong = tmp_path / "wrong"
    wrong.write_text("other words\n")
    wrong.chmod(0o600)
    refused = publish("build", root, "--key", secret, "--passphrase-file", wrong)
    assert refused.returncode == 1
    assert refused.err == "norvane-publish: %s: wrong passphrase, or the key is damaged\n" % secret
    no_terminal = publish("build", root, "--key", secret)
    assert no_terminal.returncode == 1
    assert "no terminal to ask for the passphrase at" in no_terminal.err


def test_keygen_asks_at_the_terminal_twice_without_echo(tmp_path):
    secret, public = tmp_path / "secret.key", tmp_path / "public.key"
    pid, terminal = os.forkpty()
    if pid == 0:
        os.execv(str(PUBLISH), [str(PUBLISH), "keygen", "--key", str(secret), "--pub", str(public)])
    seen = b""
    answers = [b"typed words\n", b"typed words\n"]
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([terminal], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(terminal, 1024)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
            # Answered only once its prompt is out: the prompt drops what was typed ahead.
            if answers and seen.count(b"Passphrase") == 3 - len(answers) and seen.endswith(b": "):
                os.write(terminal, answers.pop(0))
    finally:
        os.close(terminal)
        _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, seen
    assert b"Passphrase: " in seen and b"Passphrase again: " in seen
    assert b"typed words" not in seen
    assert "ENCRYPTED PRIVATE KEY" in secret.read_text()


def test_a_client_without_keys_updates_from_a_signed_location_as_before(tmp_path, keys, norvane):
    files = {"daily.vdb": b"signatures\n" * 100, "Readme.txt": b"read me\n",
             "name with blanks.txt": b"blanks\n"}
    root = make_set(tmp_path / "set", files)
    assert publish("build", root, "--key", keys[0]).returncode == 0
    app = tmp_path / "app"
    app.mkdir()
    result = norvane("-si", "-url", str(root), "-app", str(app), "-tmp", str(tmp_path / "tmp"))
    assert result.code == 0, result.stdout
    assert {p.name: p.read_bytes() for p in app.iterdir()} == files


def test_build_skips_only_its_own_temporary_files_and_notes_every_skipped_one(tmp_path, keys):
    # What a build killed while writing the manifest leaves, and data files that only look
    # alike.
    leftover = "kavrel32.man.4711-0.norvane-tmp"
    data = {"engine.norvane-tmp": b"engine", "kavrel32.lst.norvane-tmp": b"list-like",
            "kavrel32.man.x-0.norvane-tmp": b"not ours", "other.4711-0.norvane-tmp": b"other"}
    root = make_set(tmp_path / "set", dict(data, **{leftover: b"half a manifest"}))
    (root / "sub").mkdir()
    (root / "link").symlink_to("engine.norvane-tmp")

    done = publish("build", root, "--key", keys[0])

    assert done.returncode == 0, done.err
    assert done.err.splitlines() == [
        "norvane-publish: skipped %s: a temporary file of an interrupted norvane-publish"
        % leftover,
        "norvane-publish: skipped link: not a regular file",
        "norvane-publish: skipped sub: not a regular file",
    ]
    names = sorted(data, key=lambda n: n.encode())
    assert [line.split(" ", 4)[4] for line in manifest_lines(root)[4:]] == names
    assert publish("verify", root, "--pub", keys[1]).returncode == 0


def secret_keys(tmp_path, keys, minisign_keys):
    """{kind: the bytes of a secret key file made by the real tool}."""
    made = tmp_path / "made"
    made.mkdir()
    for name, args in {"ed25519.pem": ["genpkey", "-algorithm", "ed25519"],
                       "rsa.pem": ["genpkey", "-algorithm", "rsa",
                                   "-pkeyopt", "rsa_keygen_bits:1024"],
                       "encrypted.pem": ["genpkey", "-algorithm", "ed25519", "-aes256",
                                         "-pass", "pass:words"]}.items():
        done = run("openssl", *args, "-out", made / name)
        assert done.returncode == 0, done.err
    done = run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", made / "id_ed25519")
    assert done.returncode == 0, done.err
    found = {"norvane-publish": keys[0].read_bytes(), "minisign": minisign_keys[0].read_bytes(),
             "openssh": (made / "id_ed25519").read_bytes()}
    found.update({name: (made / name).read_bytes() for name in
                  ("ed25519.pem", "rsa.pem", "encrypted.pem")})
    # A server's certificate with its key in one file.
    certificate = run("openssl", "req", "-x509", "-key", made / "ed25519.pem", "-subj", "/CN=x",
                      "-days", "1")
    assert certificate.returncode == 0, certificate.err
    found["certificate and key"] = certificate.stdout + found["ed25519.pem"]
    return found


def test_build_refuses_a_directory_that_holds_a_secret_key_whatever_its_name(
        tmp_path, keys, minisign_keys):
    for kind, content in secret_keys(tmp_path, keys, minisign_keys).items():
        root = make_set(tmp_path / "set", {"engine.dll": b"engine", "data.bin": content})
        done = publish("build", root, "--key", keys[0])
        assert done.returncode == 1, kind
        assert done.err == 'norvane-publish: cannot publish "data.bin": it holds a secret key; ' \
                           "keep it outside %s\n" % root, kind
        assert sorted(p.name for p in root.iterdir()) == ["data.bin", "engine.dll"], kind
        shutil.rmtree(root)

    # What only looks alike is published: public keys, certificates, a text about keys.
    certificate = run("openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout",
                      tmp_path / "cert.key", "-subj", "/CN=x", "-days", "1")
    assert certificate.returncode == 0, certificate.err
    alike = {"minisign.pub": minisign_keys[1].read_bytes(), "publish.pub": keys[1].read_bytes(),
             "cert.pem": certificate.stdout,
             "notes.txt": b"Keep -----BEGIN PRIVATE KEY----- blocks out of here.\n"
                          b"-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n"}
    root = make_set(tmp_path / "set", alike)
    done = publish("build", root, "--key", keys[0])
    assert done.returncode == 0, done.err
    assert "version 1, 4 files" in done.out


def test_the_passphrase_file_is_never_published_and_a_readable_one_is_warned_of(tmp_path):
    secret, public = tmp_path / "secret.key", tmp_path / "public.key"
    passphrase = tmp_path / "passphrase"
    passphrase.write_text("long enough words\n")
    passphrase.chmod(0o600)
    made = publish("keygen", "--key", secret, "--pub", public, "--passphrase-file", passphrase)
    assert made.returncode == 0 and made.err == "", made.err

    passphrase.chmod(0o640)
    root = make_set(tmp_path / "set")
    done = publish("build", root, "--key", secret, "--passphrase-file", passphrase)
    assert done.returncode == 0, done.err
    assert done.err == ("norvane-publish: warning: other users can read the passphrase file %s "
                        "(mode 0640): chmod 600 %s\n" % (passphrase, passphrase))

    # Kept in the directory it would go to every mirror, under any name.
    inside = root / "notes.txt"
    shutil.copy(passphrase, inside)
    inside.chmod(0o600)
    (root / "kavrel32.lst").unlink()
    refused = publish("build", root, "--key", secret, "--passphrase-file", inside)
    assert refused.returncode == 1
    assert refused.err == 'norvane-publish: cannot publish "notes.txt": it is the passphrase ' \
                          "file; keep it outside %s\n" % root
    assert not (root / "kavrel32.lst").exists()


def test_keygen_refuses_a_passphrase_no_key_can_be_opened_with_and_one_file_for_two(tmp_path):
    root = make_set(tmp_path / "set")
    for length, made in [(1024, True), (1025, False)]:
        passphrase = tmp_path / ("pass%d" % length)
        passphrase.write_bytes(b"w" * length + b"\n")
        passphrase.chmod(0o600)
        secret, public = tmp_path / ("s%d" % length), tmp_path / ("p%d" % length)
        done = publish("keygen", "--key", secret, "--pub", public, "--passphrase-file", passphrase)
        if made:
            assert done.returncode == 0, done.err
            # The longest passphrase still opens the key it made.
            signed = publish("build", root, "--key", secret, "--passphrase-file", passphrase)
            assert signed.returncode == 0, signed.err
        else:
            assert done.returncode == 1
            assert done.err == "norvane-publish: the passphrase is longer than 1024 bytes, the " \
                               "most a key can be opened with (or --no-passphrase for a key " \
                               "without one)\n"
            assert not secret.exists() and not public.exists()

    passphrase = tmp_path / "pass1024"
    (tmp_path / "dir").mkdir()
    (tmp_path / "link").symlink_to("dir")
    for args, named in [
            (["--key", tmp_path / "k", "--pub", tmp_path / "k"], ("--key", "--pub")),
            (["--key", tmp_path / "dir" / "k", "--pub", tmp_path / "link" / "k"],
             ("--key", "--pub")),
            (["--key", tmp_path / "k", "--pub", tmp_path / "dir" / ".." / "k"],
             ("--key", "--pub")),
            (["--key", passphrase, "--pub", tmp_path / "k", "--force"],
             ("--key", "--passphrase-file"))]:
        done = publish("keygen", *args, "--passphrase-file", passphrase)
        assert done.returncode == 2, args
        assert done.err == "norvane-publish: %s and %s name one file, %s: each needs a file of " \
                           "its own\n" % (named[0], named[1], args[3] if named[1] == "--pub"
                                          else passphrase), args
        assert not (tmp_path / "k").exists() and not (tmp_path / "dir" / "k").exists()
    assert passphrase.read_bytes() == b"w" * 1024 + b"\n"


def man_page_words():
    """The commands and options the man page's synopsis gives: what --help must name too."""
    page = (ROOT / "docs" / "norvane-publish.1").read_text()
    synopsis = page[page.index(".SH SYNOPSIS"):page.index(".SH DESCRIPTION")].replace("\\-", "-")
    commands = re.findall(r"^\.B norvane-publish (\S+)", synopsis, re.M)
    options = set(re.findall(r"(--[a-z-]+)", synopsis))
    return commands, options


def test_help_names_every_command_and_option_and_ends_with_0(tmp_path, norvane):
    commands, options = man_page_words()
    assert {"keygen", "build", "refresh", "verify", "list"} <= set(commands)
    for args in (["--help"], ["-h"], ["build", tmp_path, "--help"], ["list", "-h"]):
        done = publish(*args)
        assert (done.returncode, done.err) == (0, ""), args
        for word in commands + sorted(options):
            assert re.search(r"(^|[ |\[])%s\b" % re.escape(word), done.out, re.M), (args, word)
    usage = publish()
    assert usage.returncode == 2 and usage.out == "" and usage.err.startswith("usage: ")

    # The version is the client's own.
    version = publish("--version")
    banner = norvane("-si", "-url", str(tmp_path / "nowhere"), "-app", str(tmp_path / "app"))
    assert (version.returncode, version.err) == (0, "")
    assert version.out == "norvane-publish %s\n" % re.match(r"Norvane v(\S+):",
                                                            banner.stdout)[1]


def test_list_writes_the_unsigned_list_that_the_client_installs(tmp_path, norvane):
    # Files that the client's rules take without settings.
    files = {"daily.vdb": b"signatures\n" * 100, "Readme.txt": b"read me\n", "empty.txt": b"",
             "name with blanks.txt": b"blanks\n"}
    root = make_set(tmp_path / "set", files)
    (root / "sub").mkdir()

    done = publish("list", root)

    assert done.returncode == 0, done.err
    assert done.out == "norvane-publish: %s: 4 files listed, unsigned\n" % root
    assert done.err == "norvane-publish: skipped sub: not a regular file\n"
    names = sorted(files, key=lambda n: n.encode())
    assert (root / "kavrel32.lst").read_bytes() == b"".join(
        b"+%s,%08X\n" % (n.encode(), zlib.crc32(files[n])) for n in names)
    assert sorted(p.name for p in root.iterdir()) == sorted(list(files) + ["sub", "kavrel32.lst"])
    app = tmp_path / "app"
    result = norvane("-si", "-url", str(root), "-app", str(app), "-tmp", str(tmp_path / "tmp"))
    assert result.code == 0, result.stdout
    assert {p.name: p.read_bytes() for p in app.iterdir()} == files


def test_list_refuses_what_build_refuses_and_a_signed_set(tmp_path, keys):
    for extra, line in [
            ({"a,b.txt": b"y"}, 'norvane-publish: cannot publish "a,b.txt": clients refuse names '
                                "with /, \\, :, a comma or a control character"),
            ({"key.bin": keys[0].read_bytes()},
             'norvane-publish: cannot publish "key.bin": it holds a secret key; keep it outside '
             "{root}")]:
        root = make_set(tmp_path / "set", dict({"good.dll": b"x"}, **extra))
        done = publish("list", root)
        assert done.returncode == 1
        assert done.err == line.format(root=root) + "\n"
        assert not (root / "kavrel32.lst").exists()
        shutil.rmtree(root)

    root = make_set(tmp_path / "set")
    assert publish("build", root, "--key", keys[0]).returncode == 0
    listed = (root / "kavrel32.lst").read_bytes()
    (root / "new.dll").write_bytes(b"new")
    signed = publish("list", root)
    assert signed.returncode == 1
    assert signed.err == ("norvane-publish: %s holds a signed set (kavrel32.man), whose manifest "
                          "a new list would not match: run build, or remove kavrel32.man and "
                          "kavrel32.man.minisig to publish the directory unsigned\n" % root)
    assert (root / "kavrel32.lst").read_bytes() == listed
