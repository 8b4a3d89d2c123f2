"""Comparing the installation on several threads changes nothing a user can see: the same
transcript, result and files as one thread gives."""

import random

import pytest

from update_helpers import Dir_Location, Install, files_in, update, write_list


def make_case(root, seed):
    """A location of 400 listed files and an installation where some are equal, some differ,
    some are missing, some are of a kind never fetched, and a few names are unsafe or listed
    twice."""
    rng = random.Random(seed)
    location = Dir_Location(root / "location")
    install = Install(root)
    files, extra = {}, []
    for i in range(400):
        name = "f%03d.%s" % (i, rng.choice(["vdb", "txt", "dll", "bin"]))
        data = rng.randbytes(rng.randrange(0, 5000))
        files[name] = data
        state = rng.choice(["same", "differs", "missing"])
        if state == "same":
            (install.base / name).write_bytes(data)
        elif state == "differs":
            (install.base / name).write_bytes(data + b"x")
        if rng.random() < 0.05:
            extra.append("+%s,%08x" % (name, 0))
    extra += ["+../outside.vdb,0", "+a\x01b.vdb,0"]
    write_list(location.root, files, extra_lines=extra)
    return location, install


@pytest.mark.parametrize("args", [[], ["-sn", "-uo", "-do"], ["-ao"]])
def test_threads_give_what_one_thread_gives(norvane, tmp_path, args):
    outcomes = []
    for threads in ("1", "8"):
        location, install = make_case(tmp_path / threads, seed=5)
        r = update(norvane, install, location, "-st", *args, env={"NORVANE_CRC_THREADS": threads})
        outcomes.append((r.code, r.stdout.replace(str(tmp_path / threads), "ROOT"),
                         files_in(install.base)))
    assert outcomes[0][0] == 0
    assert outcomes[0] == outcomes[1]


def test_name_listed_twice_into_base_dir_itself_compares_the_fetched_copy(norvane, tmp_path):
    # With TempDir = BaseDir the first fetch writes over the installed file, so the second
    # entry must see that copy, as it would with one thread, and is not fetched again.
    location = Dir_Location(tmp_path / "location")
    base = tmp_path / "base"
    base.mkdir()
    crcs = write_list(location.root, {"a.vdb": b"new" * 100},
                      extra_lines=["+b%d.vdb,0" % i for i in range(50)])
    (location.root / "kavrel32.lst").write_text(
        (location.root / "kavrel32.lst").read_text() + "+a.vdb,%08x\n" % crcs["a.vdb"])
    (base / "a.vdb").write_bytes(b"old")
    for threads in ("1", "8"):
        (base / "a.vdb").write_bytes(b"old")
        r = norvane("-si", "-url", location.url, "-app", str(base), "-tmp", str(base), "-st", "-sn",
                    env={"NORVANE_CRC_THREADS": threads})
        assert r.code == 0, r.stdout
        assert r.stdout.count("Download new file a.vdb ") == 1, threads
        assert (base / "a.vdb").read_bytes() == b"new" * 100
