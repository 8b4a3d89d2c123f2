"""The update sets of the slow-link benchmark, drawn from a fixed seed so that every run serves
the same bytes:

- daily: 1,000 listed files of a few KiB each; the installation it updates holds 950 of them
  as listed and an older version of the other 50, whose new versions come to 840,000 bytes;
- full: the same 1,000 files and 20 large ones, 1,020 files of 116,000,000 bytes in all, for an
  installation into an empty directory;
- break: one file of 100,000,000 bytes.

Each location is a directory with its files and a kavrel32.lst of "+name,CRC" lines.
"""

import dataclasses
import os
import pathlib
import random
import zlib

SEED = 2026
LIST_NAME = "kavrel32.lst"
DAILY_FILES = 1000
DAILY_CHANGED = 50
DAILY_CHANGED_BYTES = 840_000
FULL_LARGE_FILES = 20
FULL_BYTES = 116_000_000
BREAK_BYTES = 100_000_000
# Every served file gets this time, so that the server's answers are the same in every run too.
FILE_TIME = 1767225600  # 2026-01-01 00:00 UTC


@dataclasses.dataclass
class Location:
    """One update location: its directory and its files in list order, name: (size, CRC-32)."""
    directory: pathlib.Path
    files: dict

    def total_bytes(self):
        return sum(size for size, _ in self.files.values())

    def list_bytes(self):
        return (self.directory / LIST_NAME).stat().st_size

    def crcs(self):
        return {name: crc for name, (_, crc) in self.files.items()}


@dataclasses.dataclass
class Sets:
    """The generated sets: their locations under `www`, the installation the daily update
    starts from and the names it changes."""
    www: pathlib.Path
    daily: Location
    full: Location
    brk: Location
    daily_base: pathlib.Path
    changed: list


def sizes_with_total(rng, count, total, median, sigma, low, high):
    """`count` sizes from a log-normal draw, clipped to [low, high], scaled to sum to `total`."""
    drawn = [min(high, max(low, rng.lognormvariate(0, sigma) * median)) for _ in range(count)]
    scale = total / sum(drawn)
    sizes = [max(1, int(s * scale)) for s in drawn]
    sizes[-1] += total - sum(sizes)
    if sizes[-1] < 1:
        raise ValueError("sizes cannot reach the total %d" % total)
    return sizes


def write_file(path, data):
    path.write_bytes(data)
    os.utime(path, (FILE_TIME, FILE_TIME))
    return zlib.crc32(data) & 0xFFFFFFFF


def write_list(directory, files):
    text = "".join("+%s,%08X\n" % (name, crc) for name, (_, crc) in files.items())
    write_file(directory / LIST_NAME, text.encode("ascii"))


def generate(work):
    """Writes the sets under `work` and gives their `Sets`."""
    rng = random.Random(SEED)
    www = work / "www"
    daily_dir, full_dir, break_dir = www / "daily", www / "full", www / "break"
    daily_base = work / "installed-daily"
    for d in (daily_dir, full_dir, break_dir, daily_base):
        d.mkdir(parents=True)

    names = ["av%04d.vdb" % i for i in range(DAILY_FILES)]
    changed = sorted(rng.sample(names, DAILY_CHANGED))
    changed_sizes = iter(sizes_with_total(rng, DAILY_CHANGED, DAILY_CHANGED_BYTES,
                                          12_000, 0.9, 256, 128 * 1024))
    small = {}
    for name in names:
        size = next(changed_sizes) if name in changed else \
            int(min(256 * 1024, max(256, rng.lognormvariate(0, 0.9) * 12_000)))
        data = rng.randbytes(size)
        small[name] = (size, write_file(daily_dir / name, data))
        os.link(daily_dir / name, full_dir / name)
        if name in changed:
            old = rng.randbytes(max(1, size + rng.randrange(-size // 4, size // 4 + 1)))
            write_file(daily_base / name, old)
        else:
            write_file(daily_base / name, data)
    write_list(daily_dir, small)

    small_bytes = sum(size for size, _ in small.values())
    large_sizes = sizes_with_total(rng, FULL_LARGE_FILES, FULL_BYTES - small_bytes,
                                   1, 0.3, 0.5, 2.0)
    full = dict(small)
    for i, size in enumerate(large_sizes):
        name = "engine%02d.vdb" % i
        full[name] = (size, write_file(full_dir / name, rng.randbytes(size)))
    write_list(full_dir, full)

    brk = {"bases.vdb": (BREAK_BYTES, write_file(break_dir / "bases.vdb",
                                                  rng.randbytes(BREAK_BYTES)))}
    write_list(break_dir, brk)
    return Sets(www, Location(daily_dir, small), Location(full_dir, full),
                Location(break_dir, brk), daily_base, changed)


def check_files(directory, crcs):
    """The names of `crcs` that are missing from `directory` or differ from their CRC-32."""
    wrong = []
    for name, crc in crcs.items():
        try:
            data = (directory / name).read_bytes()
        except OSError:
            wrong.append(name)
            continue
        if zlib.crc32(data) & 0xFFFFFFFF != crc:
            wrong.append(name)
    return wrong

