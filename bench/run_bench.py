"""Runs every benchmark: the compiled ones in BUILD/bench, then the scripts bench/bench_*.py."""

import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    failed = []
    programs = sorted(p for p in (build / "bench").glob("bench_*") if p.is_file())
    scripts = sorted(HERE.glob("bench_*.py"))
    for cmd in [[str(p)] for p in programs] + [[sys.executable, str(s), str(build)] for s in scripts]:
        print(f"== {pathlib.Path(cmd[-1] if len(cmd) == 1 else cmd[1]).name}", flush=True)
        if subprocess.run(cmd, cwd=HERE.parent).returncode != 0:
            failed.append(cmd)
    if failed:
        print("benchmarks that failed:", *failed, sep="\n  ")
        sys.exit(1)


if __name__ == "__main__":
    main()
