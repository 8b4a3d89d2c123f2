"""`make bench-links`: build/norvane against curl, wget and aria2c over the slow-link lab, an
nginx behind a link of real round trips, loss and bandwidth. Every figure is Norvane's median
over the best peer's median in the same run, the rounds alternating between them.

    links_bench.py BUILD --slow-link SCRIPT [--rounds N] [--scenarios a,b|all] [--settings INI]

Scenarios: daily50, daily100, full, serial, loss, break (see SCENARIOS). Norvane runs on the
client's side of the link with a working directory, Norvane.ini, BaseDir and TempDir of its own
per round, once with no [Transfer] keys ("default") and once with the recommended set
(bench/links_recommended.ini). The peers fetch the same URLs into a fresh directory.
"""

import argparse
import dataclasses
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import link_lab  # noqa: E402
import link_sets  # noqa: E402

LAB_SECONDS = int(os.environ.get("LAB_SECONDS", 4 * 3600))
BW_BYTES = 12_500_000
ENV = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TZ": "UTC", "LC_ALL": "C"}
RESUME_ONCE = "[Transfer]\nResume=1\nRetries=1\n"

# The break: the first connection of a round to carry more than half the file is reset from the
# client's side as it acknowledges, so the client sees "connection reset" mid-body and the server
# a reset at its next segment. Counted in IP bytes as conntrack counts them: 1,448 bytes of body
# in each 1,500-byte packet. The set `done` makes it once a round; flushing it re-arms it. (A
# rule of nft ends at its line's end.)
BREAK_AT = link_sets.BREAK_BYTES // 2 * 1500 // 1448
BREAK_RULES = """
table inet nvbench_break {
  set done { type ipv4_addr; flags dynamic; }
  chain in {
    type filter hook input priority 10; policy accept;
    ip saddr %(srv)s tcp sport 80 ct mark 0 ct reply bytes > %(at)d ip daddr != @done add @done { ip daddr } ct mark set 1
  }
  chain out {
    type filter hook output priority 10; policy accept;
    ip daddr %(srv)s tcp dport 80 ct mark 1 tcp flags & rst == 0 reject with tcp reset
  }
}
"""


@dataclasses.dataclass
class Scenario:
    title: str
    lab: link_lab.Lab_Config
    set_name: str
    norvane: tuple  # the variants of Norvane.ini
    peers: tuple
    figures: list  # what scenario_figures prints


PEERS = ("curl --parallel", "wget -i", "aria2c -j 16")
LAB_50 = link_lab.Lab_Config(25, bw_bytes=BW_BYTES)
LAB_100 = link_lab.Lab_Config(50, bw_bytes=BW_BYTES)
LAB_LOSS = link_lab.Lab_Config(25, loss_pct=1, bw_bytes=BW_BYTES)


def time_figures(goal_recommended, versus="best"):
    return [("recommended", versus, goal_recommended), ("default", versus, None)]


SCENARIOS = {
    "daily50": Scenario("daily update, RTT 50 ms", LAB_50, "daily", ("default", "recommended"),
                        PEERS, time_figures(1.0)),
    "daily100": Scenario("daily update, RTT 100 ms", LAB_100, "daily",
                         ("default", "recommended"), PEERS, time_figures(1.0)),
    "full": Scenario("full install into an empty directory, RTT 50 ms", LAB_50, "full",
                     ("default", "recommended"), PEERS, time_figures(1.1) + [("bound",)]),
    "serial": Scenario("serial reference: daily update against curl without --parallel, "
                       "RTT 50 ms", LAB_50, "daily", ("default",), ("curl serial",),
                       [("default", "curl serial", 2.2)]),
    "loss": Scenario("daily update, 1 % loss each way, RTT 50 ms", LAB_LOSS, "daily",
                     ("default", "recommended"), PEERS,
                     [("recommended", "aria2c -j 16", 1.2), ("recommended", "best", None),
                      ("default", "best", None), ("exit0",)]),
    "break": Scenario("100 MB file, its connection reset half-way, RTT 50 ms", LAB_50, "break",
                      ("default", "recommended", "resume once"), PEERS, [("bytes", 1.05)]),
}


# -- commands ---------------------------------------------------------------------------------

def peer_command(name, url_file, curl_file, resilient):
    """The peer's command line; `resilient`: one retry that continues, as Retries=1 Resume=1."""
    curl = ["curl", "-q", "-sS", "--fail", "--remote-name-all", "-K", str(curl_file)]
    if name == "curl --parallel":
        cmd = curl + ["--parallel", "--parallel-max", "16"]
    elif name == "curl serial":
        cmd = curl
    elif name == "wget -i":
        cmd = ["wget", "--no-config", "-q", "-i", str(url_file)]
    elif name == "aria2c -j 16":
        cmd = ["aria2c", "--no-conf", "-q", "-j", "16", "-i", str(url_file), "-d", ".",
               "--auto-file-renaming=false", "--allow-overwrite=true"]
    else:
        raise ValueError(name)
    if resilient:
        cmd += {"curl": ["-C", "-", "--retry", "1", "--retry-all-errors"],
                "wget": ["--tries=2"], "aria2c": ["--max-tries=2"]}[cmd[0]]
    return cmd


def norvane_settings(variant, recommended):
    if variant == "default":
        return ""
    if variant == "recommended":
        return recommended
    if variant == "resume once":
        return RESUME_ONCE
    raise ValueError(variant)


def write_norvane_ini(path, base, temp, url, transfer):
    path.write_text("[General]\nConnectionType=1\nApplicationPath=%s\nTempDirectory=%s\n"
                    "[UpdateServers]\nurl1=%s\n%s" % (base, temp, url, transfer))


# -- one run ----------------------------------------------------------------------------------

def timed_main(argv):
    """Inside the client's namespace: runs the command after "--", its output into the file
    argv[0], and prints its exit code and wall time; the namespace's own start-up is not timed."""
    out_path, cmd = argv[0], argv[2:]
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        code = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT).returncode
        seconds = time.perf_counter() - start
    print("TIMED %d %.6f" % (code, seconds))
    return 0


class Series:
    """The rounds of every selected scenario that shares one link and one update set."""

    def __init__(self, lab_config, set_name):
        self.lab_config = lab_config
        self.set_name = set_name
        self.scenarios = []
        self.runners = []  # ("norvane", variant) or ("peer", name)
        self.results = {}

    def add(self, key, scenario):
        self.scenarios.append(key)
        for runner in [("norvane", v) for v in scenario.norvane] + \
                      [("peer", p) for p in scenario.peers]:
            if runner not in self.runners:
                self.runners.append(runner)
                self.results[runner] = []

    def order(self, round_index):
        """Norvane's runs and the peers' in turn; every other round the other way round, so
        that neither side always runs just after the other."""
        ours = [r for r in self.runners if r[0] == "norvane"]
        theirs = [r for r in self.runners if r[0] == "peer"]
        order = []
        for i in range(max(len(ours), len(theirs))):
            order += ours[i:i + 1] + theirs[i:i + 1]
        return order[::-1] if round_index % 2 else order


class Bench:
    def __init__(self, args, work, sets):
        self.norvane = args.build / "norvane"
        self.recommended = args.settings.read_text()
        self.work = work
        self.sets = sets
        self.lab = None

    def location(self, set_name):
        return {"daily": self.sets.daily, "full": self.sets.full, "break": self.sets.brk}[set_name]

    def fetched(self, set_name):
        """The files a run fetches from the location: the list file, then those it needs."""
        loc = self.location(set_name)
        names = self.sets.changed if set_name == "daily" else list(loc.files)
        list_crc = zlib.crc32((loc.directory / link_sets.LIST_NAME).read_bytes()) & 0xFFFFFFFF
        fetched = {link_sets.LIST_NAME: (loc.list_bytes(), list_crc)}
        fetched.update((n, loc.files[n]) for n in names)
        return fetched

    def url(self, set_name):
        return self.lab.url + set_name + "/"

    def run_one(self, series, runner):
        set_name = series.set_name
        round_dir = self.work / "round"
        shutil.rmtree(round_dir, ignore_errors=True)
        round_dir.mkdir()
        kind, name = runner
        if kind == "norvane":
            base = round_dir / "base"
            if set_name == "daily":
                shutil.copytree(self.sets.daily_base, base)
            else:
                base.mkdir()
            write_norvane_ini(round_dir / "Norvane.ini", base, round_dir / "temp",
                              self.url(set_name),
                              norvane_settings(name, self.recommended))
            cmd = [str(self.norvane)]
        else:
            fetched = self.fetched(set_name)
            urls = [self.url(set_name) + n for n in fetched]
            (self.work / "urls.txt").write_text("".join(u + "\n" for u in urls))
            (self.work / "urls.curl").write_text("".join('url = "%s"\n' % u for u in urls))
            cmd = peer_command(name, self.work / "urls.txt", self.work / "urls.curl",
                               resilient=set_name == "break")
        if set_name == "break":
            self.lab.run(["nft", "flush", "set", "inet", "nvbench_break", "done"], check=True)
        before = self.lab.counters()
        env = dict(ENV, HOME=str(round_dir))
        out = self.lab.run([sys.executable, __file__, "--timed", str(round_dir / "output.txt"),
                            "--", *cmd], cwd=round_dir, env=env, check=True, text=True,
                           stdout=subprocess.PIPE).stdout
        after = self.lab.counters()
        code, seconds = out.split()[1:3]
        result = {k: after[k] - before[k] for k in after}
        result.update(rc=int(code), seconds=float(seconds), fired=None, wrong=None)
        if set_name == "break":
            done = self.lab.run(["nft", "list", "set", "inet", "nvbench_break", "done"],
                                check=True, text=True, stdout=subprocess.PIPE).stdout
            result["fired"] = "elements" in done
        if result["rc"] == 0:
            if kind == "norvane":
                expected = self.location(set_name).crcs()
                result["wrong"] = len(link_sets.check_files(round_dir / "base", expected))
            else:
                expected = {n: crc for n, (_, crc) in self.fetched(set_name).items()}
                result["wrong"] = len(link_sets.check_files(round_dir, expected))
        result["ok"] = result["rc"] == 0 and result["wrong"] == 0 and result["fired"] is not False
        result["why"] = ""
        if not result["ok"]:
            # Its last line, which for a failed run is the error, and what the check found.
            lines = [line for line in (round_dir / "output.txt").read_text(
                errors="replace").splitlines() if line.strip()]
            result["why"] = " (exit %d%s%s%s)" % (
                result["rc"], ": " + lines[-1][:60] if lines else "",
                ", %d files wrong" % result["wrong"] if result["wrong"] else "",
                ", the break did not happen" if result["fired"] is False else "")
        shutil.rmtree(round_dir)
        return result

    def arm_break(self):
        rules = BREAK_RULES % {"srv": link_lab.SERVER_ADDRESS, "at": BREAK_AT}
        self.lab.run(["nft", "-f", "-"], input=rules, text=True, check=True)
        # Byte counts of connections; the rules above have loaded conntrack in the namespace.
        self.lab.run(["sysctl", "-qw", "net.netfilter.nf_conntrack_acct=1"], check=True)

    def link_check(self):
        """The link as one TCP stream finds it: throughput over four seconds and the round trip
        under that load."""
        url = self.url("break") + "bases.vdb"
        before = self.lab.counters()
        pinger = self.lab.start(["sh", "-c", "sleep 1.5; ping -q -c 10 -i 0.2 -W 5 " +
                                 link_lab.SERVER_ADDRESS], env=ENV, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            out = self.lab.run(["curl", "-q", "-s", "-o", "/dev/null", "-m", "4", "-w",
                                "%{size_download} %{time_total}", url],
                               env=ENV, text=True, stdout=subprocess.PIPE).stdout
            ping_out = pinger.communicate()[0]
        finally:
            self.lab.stop(pinger)
        after = self.lab.counters()
        size, seconds = out.split()
        loaded = [line for line in ping_out.splitlines() if line.startswith("rtt")]
        loaded_ms = "%.1f" % float(loaded[0].split("/")[4]) if loaded else "?"
        rate = int(size) / float(seconds)
        print("   round trip idle: ping %.1f ms, TCP connect %.1f ms (DELAY_MS=%d: %d ms)"
              % (self.lab.ping_ms, self.lab.connect_ms, self.lab.config.delay_ms,
                 2 * self.lab.config.delay_ms))
        print("   one TCP stream for 4 s: %.2f MB/s of body (%.0f %% of BW_BYTES; 1,448 body "
              "bytes a 1,514-byte frame), round trip under it %s ms, segments sent again %d, "
              "packets the loss rules dropped %d"
              % (rate / 1e6, 100 * rate / self.lab.config.bw_bytes, loaded_ms,
                 after["retrans"] - before["retrans"], after["dropped"] - before["dropped"]),
              flush=True)


def runner_name(runner):
    return "norvane " + runner[1] if runner[0] == "norvane" else runner[1]


# -- figures ----------------------------------------------------------------------------------

def median_of(results, key, only_ok=True):
    values = [r[key] for r in results if r["ok"] or not only_ok]
    return statistics.median(values) if values else None


def best_peer(series, scenario):
    timed = [(median_of(series.results[("peer", p)], "seconds"), p) for p in scenario.peers]
    timed = [t for t in timed if t[0] is not None]
    return min(timed) if timed else (None, None)


def print_series(series, bench):
    fetched = bench.fetched(series.set_name)
    payload = sum(size for size, _ in fetched.values())
    print("   %-24s %9s %8s %8s %6s %9s %8s %4s" % (
        "runner", "median s", "min s", "max s", "conns", "rx/body", "resent", "ok"))
    for runner in series.runners:
        results = series.results[runner]
        ok = [r for r in results if r["ok"]]
        times = [r["seconds"] for r in ok]
        if times:
            t = "%9.3f %8.3f %8.3f" % (statistics.median(times), min(times), max(times))
        else:
            t = "%9s %8s %8s" % ("-", "-", "-")
        print("   %-24s %s %6d %9.3f %8d %2d/%d%s" % (
            runner_name(runner), t, statistics.median(r["syn"] for r in results),
            statistics.median(r["rx"] for r in results) / payload,
            statistics.median(r["retrans"] for r in results), len(ok), len(results),
            "" if all(r["rc"] == 0 for r in results) else
            "  exit " + ",".join(str(r["rc"]) for r in results)))
    print("   (conns: the client's SYNs; rx/body: bytes received, IP and TCP headers included,"
          " over the %s body bytes fetched; resent: segments the server sent again)"
          % format(payload, ","), flush=True)


def scenario_figures(key, scenario, series, bench):
    """The scenario's figures as lines."""
    lines = []
    for figure in scenario.figures:
        if figure[0] == "bound":
            payload = sum(size for size, _ in bench.fetched(series.set_name).values())
            bound = payload / scenario.lab.bw_bytes + 2 * scenario.lab.delay_ms / 1000
            for variant in scenario.norvane:
                ours = median_of(series.results[("norvane", variant)], "seconds")
                lines.append("%-9s %s / the link's bound (%s bytes / %s B/s + one round trip "
                             "= %.2f s): %s%s" % (
                                 key, variant, format(payload, ","),
                                 format(scenario.lab.bw_bytes, ","), bound,
                                 ratio_text(ours, bound),
                                 " (goal <= 1.15)" if variant == "recommended" else ""))
        elif figure[0] == "exit0":
            for variant in scenario.norvane:
                results = series.results[("norvane", variant)]
                lines.append("%-9s %s: %d of %d runs ended with 0 (goal: all)" % (
                    key, variant, sum(r["rc"] == 0 for r in results), len(results)))
        elif figure[0] == "bytes":
            size = link_sets.BREAK_BYTES
            peers = [(median_of(series.results[("peer", p)], "rx") / size, p)
                     for p in scenario.peers if median_of(series.results[("peer", p)], "rx")]
            best = min(peers) if peers else (None, None)
            for variant in scenario.norvane:
                results = [r for r in series.results[("norvane", variant)] if r["fired"]]
                if not results:
                    lines.append("%-9s %s: no round with the break" % (key, variant))
                    continue
                got = statistics.median(r["rx"] for r in results) / size
                if all(r["ok"] for r in results):
                    verdict = "; best peer %s %s" % (
                        best[1], "%.3f, ratio %.2f" % (best[0], got / best[0]) if best[0] else "-")
                else:
                    verdict = "; the file was not installed (exit %s)" % ",".join(
                        str(r["rc"]) for r in results)
                lines.append("%-9s %s: bytes received / file size %.3f (goal <= %.2f)%s" % (
                    key, variant, got, figure[1], verdict))
        else:
            variant, versus, goal = figure
            ours = median_of(series.results[("norvane", variant)], "seconds")
            if versus == "best":
                theirs, peer = best_peer(series, scenario)
                against = "best peer (%s)" % peer
            else:
                theirs, against = median_of(series.results[("peer", versus)], "seconds"), versus
            lines.append("%-9s %s / %s: %s%s" % (
                key, variant, against, ratio_text(ours, theirs),
                " (goal <= %.1f)" % goal if goal else ""))
    return lines


def ratio_text(ours, theirs):
    if ours is None or theirs is None:
        return "- (no successful run on one side)"
    return "%.3f s / %.3f s = %.2f" % (ours, theirs, ours / theirs)


# -- the run ----------------------------------------------------------------------------------

def tool_versions():
    lines = []
    for cmd in (["curl", "--version"], ["wget", "--version"], ["aria2c", "--version"],
                ["nginx", "-v"]):
        try:
            out = subprocess.run(cmd, text=True, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT).stdout
            lines.append(out.splitlines()[0].split(" (")[0] if out else cmd[0] + " ?")
        except FileNotFoundError:
            raise SystemExit("%s is missing: scripts/bootstrap --bench-links" % cmd[0])
    return lines


def source_version(repo):
    head = subprocess.run(["git", "-C", str(repo), "describe", "--always", "--dirty"],
                          text=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return head.strip() or "unknown"


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--slow-link", required=True, type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scenarios", default="all")
    parser.add_argument("--settings", type=pathlib.Path, default=HERE / "links_recommended.ini")
    args = parser.parse_args(argv)
    args.build = args.build.resolve()
    args.slow_link = args.slow_link.resolve()
    names = list(SCENARIOS) if args.scenarios == "all" else \
        [s for s in args.scenarios.replace(",", " ").split() if s]
    unknown = [s for s in names if s not in SCENARIOS]
    if unknown or not names:
        parser.error("unknown scenarios %s; choose from %s or all" % (
            ",".join(unknown) or "(none)", ",".join(SCENARIOS)))
    args.scenarios = [s for s in SCENARIOS if s in names]
    if args.rounds < 1:
        parser.error("--rounds must be 1 or more")
    if not os.access(args.slow_link, os.X_OK):
        parser.error("no slow-link script at %s (set SLOW_LINK=)" % args.slow_link)
    if not (args.build / "norvane").is_file():
        parser.error("no %s" % (args.build / "norvane"))
    return args


def build_series(names):
    """The series in the order of the scenarios, those of one link one after another."""
    series = {}
    for key in names:
        scenario = SCENARIOS[key]
        ident = (scenario.lab, scenario.set_name)
        if ident not in series:
            series[ident] = Series(scenario.lab, scenario.set_name)
        series[ident].add(key, scenario)
    labs = list(dict.fromkeys(s.lab_config for s in series.values()))
    return [(lab, [s for s in series.values() if s.lab_config == lab]) for lab in labs]


def main(argv):
    if argv[:1] == ["--timed"]:
        return timed_main(argv[1:])
    args = parse_args(argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    print("bench-links: ROUNDS=%d SCENARIOS=%s" % (args.rounds, ",".join(args.scenarios)))
    print("  norvane %s (source %s)" % (args.build / "norvane", source_version(HERE.parent)))
    print("  lab %s, LAB_SECONDS=%d" % (args.slow_link, LAB_SECONDS))
    print("  recommended set %s: %s" % (args.settings, " ".join(
        line.strip() for line in args.settings.read_text().splitlines()
        if line.strip() and not line.lstrip().startswith(";"))))
    print("  break: also \"resume once\" (%s); the peers with one retry that continues"
          % " ".join(RESUME_ONCE.split()))
    print("  peers: " + "; ".join(tool_versions()))
    print("  curl: its own form (HTTP/1.1, connections kept); each peer fed a URL list into a "
          "fresh directory", flush=True)
    figures = {}
    with tempfile.TemporaryDirectory(prefix="norvane-links-") as tmp:
        work = pathlib.Path(tmp)
        sets = link_sets.generate(work)
        print("  sets (seed %d): daily %s files %s bytes, %d changed %s bytes; full %s files "
              "%s bytes; break %s bytes" % (
                  link_sets.SEED, format(len(sets.daily.files), ","),
                  format(sets.daily.total_bytes(), ","),
                  len(sets.changed),
                  format(sum(sets.daily.files[n][0] for n in sets.changed), ","),
                  format(len(sets.full.files), ","), format(sets.full.total_bytes(), ","),
                  format(sets.brk.total_bytes(), ",")), flush=True)
        bench = Bench(args, work, sets)
        for lab_config, series_list in build_series(args.scenarios):
            print("\n== lab: %s" % lab_config.describe(), flush=True)
            with link_lab.Slow_Link(args.slow_link, sets.www, lab_config, LAB_SECONDS) as lab:
                bench.lab = lab
                bench.link_check()
                for series in series_list:
                    if series.set_name == "break":
                        bench.arm_break()
                    titles = [SCENARIOS[k].title for k in series.scenarios]
                    print("\n-- %s; %d rounds" % ("; ".join(titles), args.rounds), flush=True)
                    for r in range(args.rounds):
                        done = []
                        for runner in series.order(r):
                            result = bench.run_one(series, runner)
                            series.results[runner].append(result)
                            done.append("%s %.2f s%s" % (runner_name(runner), result["seconds"],
                                                         result["why"]))
                        print("   round %d: %s" % (r + 1, ", ".join(done)), flush=True)
                    print_series(series, bench)
                    for key in series.scenarios:
                        figures[key] = scenario_figures(key, SCENARIOS[key], series, bench)
                bench.lab = None
    print("\nFigures (Norvane's median / the peer's median, both measured in this run):")
    for key in args.scenarios:
        for line in figures[key]:
            print("  " + line)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except link_lab.Lab_Busy as busy:
        sys.exit("bench-links: %s" % busy)
    except KeyboardInterrupt:
        sys.exit("bench-links: interrupted; the lab is down")
