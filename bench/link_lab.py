"""The slow-link lab as a `with` block: an nginx behind a link of one delay, loss and bandwidth,
brought up through the lab's own script and brought down on every way out of the block.

The script is not part of the repository; its path comes from the caller (SLOW_LINK)."""

import dataclasses
import os
import re
import signal
import subprocess

# The lab's server namespace (named in the script's opening comment). The benchmark reads its
# TCP counters there and keeps its kernel from carrying what one run learnt into the next.
SERVER_NAMESPACE = "nvlab-srv"
SERVER_ADDRESS = "10.250.0.1"


@dataclasses.dataclass(frozen=True)
class Lab_Config:
    """One link: delay each way, loss each way, bandwidth each way."""
    delay_ms: int
    loss_pct: float = 0
    bw_bytes: int = 12_500_000

    def describe(self):
        return "round trip %d ms (%d ms each way), loss %s %% each way, %s bytes/s each way" % (
            2 * self.delay_ms, self.delay_ms, self.loss_pct, format(self.bw_bytes, ","))


class Lab_Busy(Exception):
    pass


class Slow_Link:
    def __init__(self, script, root, config, lab_seconds):
        self.script = str(script)
        self.root = str(root)
        self.config = config
        self.lab_seconds = lab_seconds
        self.url = None
        self.ping_ms = None
        self.connect_ms = None
        self.started = False

    def _script(self, *args, env=None, check=True, **kw):
        return subprocess.run([self.script, *args], env=env, check=check, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)

    def __enter__(self):
        if self._script("status").stdout.strip() != "no lab":
            raise Lab_Busy("a slow-link lab is up already (%s status); bring it down with "
                           "`%s down` once nothing uses it" % (self.script, self.script))
        env = dict(os.environ, DELAY_MS=str(self.config.delay_ms),
                   LOSS_PCT=str(self.config.loss_pct), BW_BYTES=str(self.config.bw_bytes),
                   LAB_SECONDS=str(self.lab_seconds))
        self.started = True
        try:
            out = self._script("up", self.root, env=env).stdout
            self.url = re.search(r"^url (\S+)", out, re.M).group(1)
            rtt = re.search(r"ping_ms=([\d.]+) tcp_connect_ms=([\d.]+)", out)
            self.ping_ms, self.connect_ms = float(rtt.group(1)), float(rtt.group(2))
            # A kernel keeps a peer's congestion window and threshold from one connection for
            # the next; each run must find the link as the first one did.
            subprocess.run(["ip", "netns", "exec", SERVER_NAMESPACE, "sysctl", "-qw",
                            "net.ipv4.tcp_no_metrics_save=1"], check=True)
            self.run(["sysctl", "-qw", "net.ipv4.tcp_no_metrics_save=1"], check=True)
        except BaseException as err:
            self.__exit__(None, None, None)
            if isinstance(err, (subprocess.CalledProcessError, AttributeError)):
                output = getattr(err, "stdout", None) or ""
                raise SystemExit("slow-link up failed: %s\n%s" % (err, output)) from err
            raise
        return self

    def __exit__(self, *exc):
        if self.started:
            self.started = False
            down = self._script("down", check=False)
            if down.returncode != 0:
                print("slow-link down failed:\n" + down.stdout, flush=True)

    def run(self, cmd, input=None, check=False, **kw):
        """Runs `cmd` on the client's side of the link; `kw` as subprocess.Popen. When the
        benchmark is stopped meanwhile, the command's whole process group goes with it."""
        if input is not None:
            kw["stdin"] = subprocess.PIPE
        with self.start(cmd, **kw) as proc:
            try:
                out, err = proc.communicate(input)
            except BaseException:
                self.stop(proc)
                raise
        if check and proc.returncode:
            raise subprocess.CalledProcessError(proc.returncode, cmd, out, err)
        return subprocess.CompletedProcess(cmd, proc.returncode, out, err)

    def start(self, cmd, **kw):
        """Starts `cmd` on the client's side of the link in a process group of its own."""
        return subprocess.Popen([self.script, "run", *cmd], start_new_session=True, **kw)

    @staticmethod
    def stop(proc):
        """Ends a command that `start` started and all it started in turn."""
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()

    def counters(self):
        """The client side's SYNs sent, bytes received from the server (IP packets, headers
        included) and the packets the link's loss rules dropped, since the lab came up."""
        out = self._script("counters").stdout
        found = {"syn": 0, "rx": 0, "dropped": 0}
        for line in out.splitlines():
            # "NAME packets N bytes M"
            parts = line.split()
            if len(parts) == 5 and parts[0] in found and parts[1] == "packets":
                found[parts[0]] = int(parts[4] if parts[0] == "rx" else parts[2])
        found["retrans"] = self.server_retransmits()
        return found

    def server_retransmits(self):
        """Segments the server's TCP sent again since the lab came up: the link's own drops
        (a full queue) as well as those of the loss rules."""
        snmp = subprocess.run(["ip", "netns", "exec", SERVER_NAMESPACE, "cat", "/proc/net/snmp"],
                              check=True, text=True, stdout=subprocess.PIPE).stdout
        tcp = [line.split() for line in snmp.splitlines() if line.startswith("Tcp:")]
        return int(tcp[1][tcp[0].index("RetransSegs")])
