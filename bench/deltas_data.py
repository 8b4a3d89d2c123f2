"""The data of `make bench-deltas`, drawn from a fixed seed: a set of four databases of 16, 32,
64 and 128 MiB of text-like records (zstd makes about a 2.7th of them) and 500 small files of
4 to 64 KiB, and the day's change of it: in each database 1 % of its records appended and 300
records edited or removed at random places, and 20 small files changed."""

import pathlib
import random

DATABASES = [("daily.vdb", 16), ("main.vdb", 32), ("bytecode.vdb", 64), ("extra.vdb", 128)]
SMALL_FILES = 500
SMALL_CHANGED = 20
EDITS = 300
APPENDED = 0.01

_PLATFORMS = [b"Win", b"Unix", b"Osx", b"Doc", b"Html", b"Js", b"Pdf", b"Email", b"Andr", b"Java"]
_CATEGORIES = [b"Trojan", b"Worm", b"Adware", b"Exploit", b"Downloader", b"Dropper", b"Spyware",
               b"Ransom", b"Keylogger", b"Backdoor", b"Phishing", b"Packed"]
_TARGETS = [b"*", b"0", b"EOF-512", b"EP+0", b"SE1+12"]
_SYLLABLES = ["ag", "ent", "zo", "bot", "kra", "mi", "nus", "lo", "vir", "tex", "qua", "ron",
              "sel", "dar", "fen", "ix", "op", "ul"]


class Records:
    """Records like a signature database's lines: a name from a vocabulary, a number, and a
    body of hex made of recurring byte patterns, as code signatures are."""

    def __init__(self, rng):
        self.rng = rng
        self.families = ["".join(rng.choice(_SYLLABLES) for _ in range(rng.randint(2, 4)))
                         .capitalize().encode() for _ in range(2000)]
        self.tokens = [rng.randbytes(rng.randint(1, 4)).hex().encode() for _ in range(1024)]

    def record(self, number):
        rng = self.rng
        body = b"".join(rng.choices(self.tokens, k=rng.randint(4, 16)))
        return b"%s.%s.%s-%d-%d:%d:%s:%s\n" % (
            rng.choice(_PLATFORMS), rng.choice(_CATEGORIES), rng.choice(self.families), number,
            rng.randrange(10), rng.choice([0, 0, 1, 6, 7]), rng.choice(_TARGETS), body)

    def until(self, size, first=0):
        lines = []
        total = 0
        number = first
        while total < size:
            line = self.record(number)
            lines.append(line)
            total += len(line)
            number += 1
        return lines


def _small_file(records, rng):
    return b"".join(records.until(rng.randint(4 * 1024, 64 * 1024 - 200)))


def write_sets(old_dir, new_dir, seed=1):
    """Writes the set into `old_dir` and the set after the day's change into `new_dir`.
    Returns {"changed": [names], "edits": n, "removed": n, "appended": n}."""
    old_dir, new_dir = pathlib.Path(old_dir), pathlib.Path(new_dir)
    old_dir.mkdir(parents=True, exist_ok=True)
    new_dir.mkdir(parents=True, exist_ok=True)
    rng = random.Random(seed)
    records = Records(rng)
    summary = {"changed": [], "edited": 0, "removed": 0, "appended": 0}
    for name, mib in DATABASES:
        lines = records.until(mib * 1024 * 1024, first=1000000)
        (old_dir / name).write_bytes(b"".join(lines))
        for at in sorted(rng.sample(range(len(lines)), EDITS), reverse=True):
            if rng.random() < 0.5:
                lines[at] = records.record(1000000 + at)
                summary["edited"] += 1
            else:
                del lines[at]
                summary["removed"] += 1
        appended = int(len(lines) * APPENDED)
        lines += [records.record(2000000 + i) for i in range(appended)]
        summary["appended"] += appended
        (new_dir / name).write_bytes(b"".join(lines))
        summary["changed"].append(name)
    names = ["s%03d.txt" % i for i in range(SMALL_FILES)]
    changed = set(rng.sample(names, SMALL_CHANGED))
    for name in names:
        data = _small_file(records, rng)
        (old_dir / name).write_bytes(data)
        (new_dir / name).write_bytes(_small_file(records, rng) if name in changed else data)
    summary["changed"] += sorted(changed)
    return summary
