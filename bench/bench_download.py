"""Download speed and memory: a 1 GiB file over loopback HTTP, fetched in turns by
`curl -s --http1.0 -o FILE URL` and by the program's own source with Download_To_File
(bench_download_bench). Prints the median throughput of each, their ratio (goal: at least 1.0)
and the driver's peak memory (goal: under 16 MiB)."""

import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

SIZE = 1 << 30
ROUNDS = 7
NAME = "big.bin"
RATIO_GOAL = 1.0
MEMORY_GOAL_KIB = 16 * 1024

NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log error;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path {dir}/client_body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {dir}/www;
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_file(path):
    block = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for _ in range(SIZE // len(block)):
            out.write(block)


def start_server(work):
    """nginx with its own configuration, else Python's http.server. Returns (process, port, name)."""
    port = free_port()
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if nginx:
        conf = work / "nginx.conf"
        conf.write_text(NGINX_CONF.format(dir=work, port=port))
        cmd = [nginx, "-p", str(work), "-c", str(conf), "-e", str(work / "error.log")]
        name = "nginx"
    else:
        cmd = [sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
               "--directory", str(work / "www"), str(port)]
        name = "python http.server"
    process = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = "http://127.0.0.1:%d/" % port
    for _ in range(200):
        if process.poll() is not None:
            raise SystemExit("%s did not start" % name)
        try:
            urllib.request.urlopen(url + "absent", timeout=1)
        except urllib.error.HTTPError:
            return process, port, name
        except OSError:
            time.sleep(0.05)
            continue
        return process, port, name
    process.terminate()
    raise SystemExit("%s did not answer" % name)


def timed(cmd, target, stdout=subprocess.DEVNULL, stderr=None):
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=stdout, stderr=stderr, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(cmd), done.stderr or ""))
    size = os.path.getsize(target)
    os.unlink(target)
    if size != SIZE:
        raise SystemExit("%s wrote %d bytes, not %d" % (cmd[0], size, SIZE))
    return SIZE / seconds, done.stderr


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    driver = build / "bench" / "bench_download_bench"
    curl = shutil.which("curl")
    if not driver.exists() or curl is None:
        print("bench_download: needs %s and curl; skipped" % driver)
        return 0
    with tempfile.TemporaryDirectory(prefix="norvane-bench-") as tmp:
        work = pathlib.Path(tmp)
        (work / "www").mkdir()
        make_file(work / "www" / NAME)
        process, port, server = start_server(work)
        try:
            url = "http://127.0.0.1:%d/%s" % (port, NAME)
            # Disk write-back swings the times of both clients by tens of percent; a copy in
            # memory lets the clients themselves be compared.
            shm = pathlib.Path("/dev/shm")
            memory = shm.is_dir() and shutil.disk_usage(shm).free > 2 * SIZE
            target = str((shm if memory else work) / ("norvane-bench-%d.bin" % os.getpid()))
            log = str(work / "Norvane.log")
            curl_speeds, ours, peaks = [], [], []
            for round_number in range(ROUNDS):
                # Each round runs both, the one first that went second before, so that a slow
                # moment of the machine weighs on both alike.
                runs = ["curl", "ours"] if round_number % 2 == 0 else ["ours", "curl"]
                for run in runs:
                    if run == "curl":
                        speed, _ = timed([curl, "-s", "--http1.0", "-o", target, url], target)
                        curl_speeds.append(speed)
                    else:
                        speed, report = timed([str(driver), "http://127.0.0.1:%d/" % port, NAME,
                                               target, log], target, stderr=subprocess.PIPE)
                        ours.append(speed)
                        fields = dict(f.split("=") for f in report.split("RESULT", 1)[1].split())
                        peaks.append(int(fields["peak_kib"]))
        finally:
            process.terminate()
            process.wait()
    mib = 1 << 20
    # The median of the rounds' own ratios: each pair ran under the same load.
    ratio = statistics.median(o / c for o, c in zip(ours, curl_speeds))
    peak = max(peaks)
    print("download of 1 GiB over loopback HTTP (%s) into %s, %d rounds in turns:"
          % (server, "/dev/shm" if memory else "a temporary directory", ROUNDS))
    print("  curl --http1.0        median %7.0f MiB/s" % (statistics.median(curl_speeds) / mib))
    print("  Http_Source+Download  median %7.0f MiB/s" % (statistics.median(ours) / mib))
    print("  ratio per round       %s" % " ".join("%.2f" % (o / c) for o, c in zip(ours, curl_speeds)))
    print("  throughput ratio      %.2f (goal >= %.1f)%s"
          % (ratio, RATIO_GOAL, "" if ratio >= RATIO_GOAL else "  BELOW GOAL"))
    print("  peak memory           %.1f MiB (goal < %d MiB)%s"
          % (peak / 1024, MEMORY_GOAL_KIB // 1024, "" if peak < MEMORY_GOAL_KIB else "  OVER GOAL"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
