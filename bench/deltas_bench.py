"""`make bench-deltas`: what chunked sets save, for several chunk sizes, on a set shaped like the
real thing (deltas_data.py): the day's change and a full install, computed from the published
set itself (tool_chunk_plan) against the ideal figures the issue gives for this change model.

For each average chunk size the set is published with `norvane-publish build --chunks`, the
day's change is copied in and published again (the store kept), `verify` checks it, and the
tool computes what a client holding yesterday's files would receive. The data is kept in
BUILD/bench-deltas/data-SEED for the next run; each published set is removed after its row
unless --keep. Runs over a network go in their own function beside offline_row(), taking the
same published directory (see bench/README.md)."""

import argparse
import json
import pathlib
import re
import shutil
import subprocess
import sys
import time

import deltas_data

HERE = pathlib.Path(__file__).resolve().parent
# The ideal client on this change model: every chunk the installed copy lacks,
# compressed, 36 bytes of index a chunk, the changed small files whole; over the changed
# files' bytes. And a full install over the raw bytes.
IDEAL_DAY = {8: 0.037, 16: 0.053, 32: 0.084, 64: 0.13}
IDEAL_FULL = 0.47
GOAL_DAY = 0.05
GOAL_FULL = 0.6
SET_FILES = ["kavrel32.lst", "kavrel32.man", "kavrel32.man.minisig", "kavrel32.chk",
             "kavrel32.chk.minisig"]


def run(*args, **options):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, **options)
    if done.returncode != 0:
        sys.exit("bench-deltas: %s failed (%d):\n%s%s" % (" ".join(map(str, args)),
                                                        done.returncode, done.stdout, done.stderr))
    return done.stdout


def data(work, seed):
    """The old and the new set, made once per seed."""
    home = work / ("data-%d" % seed)
    if not (home / "done.json").is_file():
        shutil.rmtree(home, ignore_errors=True)
        started = time.monotonic()
        summary = deltas_data.write_sets(home / "old", home / "new", seed)
        (home / "done.json").write_text(json.dumps(summary))
        print("data made in %.1f s" % (time.monotonic() - started), flush=True)
    return home / "old", home / "new", json.loads((home / "done.json").read_text())


def publish_day(build, work, old, new, changed, secret, kib):
    """Publishes the old set and then the day's change into one directory. Returns it and the
    seconds of both builds."""
    published = work / ("published-%dk" % kib)
    shutil.rmtree(published, ignore_errors=True)
    shutil.copytree(old, published)
    tool = build / "norvane-publish"
    times = []
    for step in ("first", "day"):
        if step == "day":
            for name in changed:
                shutil.copyfile(new / name, published / name)
        started = time.monotonic()
        run(tool, "build", published, "--key", secret, "--chunks", "--chunk-size", kib)
        times.append(time.monotonic() - started)
    return published, times


def store_bytes(published):
    return sum(p.stat().st_size for p in (published / "chunks").rglob("*") if p.is_file())


def offline_row(build, work, old, new, summary, secret, public, kib, keep):
    published, (first_s, day_s) = publish_day(build, work, old, new, summary["changed"], secret,
                                              kib)
    run(build / "norvane-publish", "verify", published, "--pub", public)
    plan = json.loads(run(build / "bench" / "tool_chunk_plan", published, old))
    day, full = plan["day"], plan["full"]
    set_files = sum((published / name).stat().st_size for name in SET_FILES)
    row = {
        "kib": kib,
        "mean_chunk": plan["chunked_bytes"] / plan["chunks"],
        "chunks": plan["chunks"],
        "changed_bytes": day["file_bytes"],
        "day_index": day["index_bytes"],
        "day_chunks": day["chunk_bytes"],
        "day_whole": day["whole_bytes"],
        "day_requests": day["requests"],
        "day_chunk_requests": day["chunks_fetched"],
        "set_files": set_files,
        "day_share": (day["index_bytes"] + day["chunk_bytes"] + day["whole_bytes"]) /
                     day["file_bytes"],
        "full_share": (full["index_bytes"] + full["chunk_bytes"] + full["whole_bytes"]) /
                      full["file_bytes"],
        "full_requests": full["requests"],
        "store": store_bytes(published),
        "first_s": first_s,
        "day_s": day_s,
    }
    if not keep:
        shutil.rmtree(published)
    return row


def print_table(rows, raw_bytes):
    print()
    print("| avg KiB | mean chunk | chunks | day: index bytes | day: chunk bytes | day: whole "
          "bytes | day: requests (chunks) | day: received / changed | ideal | full: received / "
          "raw | store bytes | build s first / day |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        ideal = IDEAL_DAY.get(r["kib"])
        print("| %d | %.0f | %d | %d | %d | %d | %d (%d) | %.4f | %s | %.3f | %d | %.1f / %.1f |" % (
            r["kib"], r["mean_chunk"], r["chunks"], r["day_index"], r["day_chunks"],
            r["day_whole"], r["day_requests"], r["day_chunk_requests"], r["day_share"],
            "%.3f" % ideal if ideal else "-", r["full_share"], r["store"], r["first_s"],
            r["day_s"]))
    print()
    print("changed files: %d bytes of %d raw; the set's signed files add %d bytes a day "
          "(list, manifest, chunk file, signatures), not in the shares" % (
              rows[0]["changed_bytes"], raw_bytes, rows[0]["set_files"]))
    print("goals: day at most %.2f of the changed bytes, full install at most %.2f of the raw "
          "bytes" % (GOAL_DAY, GOAL_FULL))
    default = re.search(r"DEFAULT_CHUNK_AVERAGE = (\d+) \* 1024",
                        (HERE.parent / "src/chunk/chunk_params.h").read_text())
    if default:
        print("the publisher's default: %s KiB" % default.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--sizes", default="4,8,16,32,64", help="average chunk sizes in KiB")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep each published set")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    work = build / "bench-deltas"
    work.mkdir(parents=True, exist_ok=True)
    old, new, summary = data(work, args.seed)
    raw_bytes = sum(p.stat().st_size for p in new.iterdir())
    print("set: %d files, %d bytes; the day: %d files changed (%d records edited, %d removed, "
          "%d appended)" % (len(list(new.iterdir())), raw_bytes, len(summary["changed"]),
                            summary["edited"], summary["removed"], summary["appended"]),
          flush=True)
    keys = work / "keys"
    shutil.rmtree(keys, ignore_errors=True)
    keys.mkdir()
    run(build / "norvane-publish", "keygen", "--key", keys / "secret", "--pub", keys / "public",
        "--no-passphrase")
    rows = []
    for kib in (int(k) for k in args.sizes.split(",")):
        rows.append(offline_row(build, work, old, new, summary, keys / "secret", keys / "public",
                                kib, args.keep))
        print("%d KiB done" % kib, flush=True)
    print_table(rows, raw_bytes)


if __name__ == "__main__":
    main()
