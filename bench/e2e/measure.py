#!/usr/bin/env python3
"""End-to-end load figures: the backend simulator, the Release proxy and the daemon
simulator on loopback, for a bounded time.

  python3 bench/e2e/measure.py [--build build/release] [--seconds 30] [--check]
                               [-- daemon_sim options...]

Build the targets quorvane-proxy and daemon_sim in the build folder first. Everything
after "--" goes to daemon_sim (default: --servers 100 --apps 10 --envs 2 --rate 300
--concurrency 64). Prints the daemons' uploads per second and answer latency, and the
CPU time (from /proc/<pid>/stat) and RSS (VmRSS, VmHWM from /proc/<pid>/status) of the
proxy, the daemon simulator and the backend simulator (which decodes submissions only
with --check). CPU percentages are of one
processor over the daemon simulator's run.

--check then waits (at most --check-limit seconds) for the proxy's minute flush and
compares, per application and environment, the sums of "requests" and "rtx" that the
daemons sent with those the backend received; the exit status is 1 when they differ.
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TICK = os.sysconf("SC_CLK_TCK")
DEFAULT_SIM = ["--servers", "100", "--apps", "10", "--envs", "2", "--rate", "300", "--concurrency", "64"]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, limit=20):
    end = time.time() + limit
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.load(r)


def totals(table):
    """{(key, env): (requests, rtx)} of a "sent" or "received" object."""
    return {(k, e): (v["requests"], v["rtx"]) for k, envs in table.items() for e, v in envs.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--check", action="store_true", help="wait for the minute flush and compare sums")
    ap.add_argument("--check-limit", type=float, default=150)
    ap.add_argument("--proxy-arg", action="append", default=[], help="an extra proxy argument")
    ap.add_argument("sim_args", nargs="*")
    args = ap.parse_args()
    proxy_bin = os.path.join(args.build, "quorvane-proxy")
    sim_bin = os.path.join(args.build, "tools", "daemon_sim", "daemon_sim")
    for b in (proxy_bin, sim_bin):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b}: build the targets quorvane-proxy and daemon_sim first")

    work = tempfile.mkdtemp(prefix="qv-measure-")
    children = []
    try:
        backend = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "backend_sim", "backend_sim.py"),
                                    "--cert-dir", work, "--record", "none",
                                    *([] if args.check else ["--no-sums"])],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        children.append(backend)
        info = json.loads(backend.stdout.readline())
        port = free_port()
        log = open(os.path.join(work, "proxy.log"), "w")
        # The proxy makes its own certificate (RSA 2048), as a fresh installation does.
        proxy = subprocess.Popen([proxy_bin, "-listen", f"127.0.0.1:{port}",
                                  "-cert", os.path.join(work, "proxy.crt"),
                                  "-private-key", os.path.join(work, "proxy.key"),
                                  "-cert-hosts", "127.0.0.1,localhost", "-hostname", "measure",
                                  "-server", f"https://127.0.0.1:{info['port']}", "-insecure",
                                  *args.proxy_arg],
                                 stdout=log, stderr=log)
        children.append(proxy)
        if not wait_listening(port):
            sys.exit(f"the proxy did not start; its log: {work}/proxy.log")

        sim_args = args.sim_args or DEFAULT_SIM
        cmd = [sim_bin, "--url", f"https://127.0.0.1:{port}", "--insecure", *sim_args,
               "--duration", str(args.seconds)]
        p0, b0, m0 = cpu_seconds(proxy.pid), cpu_seconds(backend.pid), memory_kib(proxy.pid)
        t0 = time.time()
        sim = subprocess.Popen(cmd, stdout=subprocess.PIPE)
        children.append(sim)
        out, _ = sim.communicate(timeout=args.seconds + 120)
        wall = time.time() - t0
        p1, b1, m1 = cpu_seconds(proxy.pid), cpu_seconds(backend.pid), memory_kib(proxy.pid)
        if sim.returncode != 0:
            sys.exit(f"daemon_sim failed ({sim.returncode})")
        r = json.loads(out)

        elapsed = r["elapsed_s"] or wall
        answered = r["uploads"]["ok"] + r["uploads"]["failed"]
        proxy_cpu, backend_cpu, sim_cpu = p1 - p0, b1 - b0, r["cpu_s"]
        per_k = 1000 / answered if answered else 0
        lat = r["latency_ms"]
        summary = {
            "command": " ".join(cmd),
            "uploads": answered, "ok": r["uploads"]["ok"], "failed": r["uploads"]["failed"],
            "status": r["status"], "errors": r["errors"],
            "uploads_per_s": round(answered / elapsed, 1) if elapsed else 0,
            "latency_ms": lat, "lag_ms": r["lag_ms"],
            "field_bytes": r["config"]["payload_bytes"], "body_bytes_mean": r["body_bytes"]["mean"],
            "proxy": {"cpu_percent": round(100 * proxy_cpu / elapsed, 1),
                      "cpu_s_per_1000_uploads": round(proxy_cpu * per_k, 3),
                      "rss_kib_start": m0.get("VmRSS"), "rss_kib_end": m1.get("VmRSS"),
                      "rss_kib_peak": m1.get("VmHWM"),
                      "rss_kib_growth_per_1000_uploads": round((m1["VmRSS"] - m0["VmRSS"]) * per_k)},
            "daemon_sim": {"cpu_percent": round(100 * sim_cpu / elapsed, 1),
                           "share_of_used_cpu": round(sim_cpu / max(sim_cpu + proxy_cpu + backend_cpu, 1e-9), 3)},
            "backend_sim": {"cpu_percent": round(100 * backend_cpu / elapsed, 1)},
        }
        print(f"{answered} uploads in {elapsed:.1f} s: {summary['uploads_per_s']}/s, "
              f"{r['uploads']['failed']} failed; latency p50 {lat['p50']:.1f} ms, p99 {lat['p99']:.1f} ms, "
              f"max {lat['max']:.1f} ms", file=sys.stderr)
        print(f"proxy: {summary['proxy']['cpu_percent']}% CPU, "
              f"{summary['proxy']['cpu_s_per_1000_uploads']} CPU s per 1,000 uploads, RSS {m1.get('VmRSS')} KiB "
              f"(peak {m1.get('VmHWM')}, {summary['proxy']['rss_kib_growth_per_1000_uploads']} KiB more per 1,000 "
              f"uploads); daemon_sim: {summary['daemon_sim']['cpu_percent']}% CPU "
              f"({100 * summary['daemon_sim']['share_of_used_cpu']:.1f}% of the CPU used); "
              f"backend_sim: {summary['backend_sim']['cpu_percent']}% CPU", file=sys.stderr)

        status = 0
        if args.check:
            sent = totals(r["sent"])
            end = time.time() + args.check_limit
            while True:
                sums = get_json(f"http://127.0.0.1:{info['control_port']}/sums")
                received = totals(sums["received"])
                if received == sent or time.time() > end:
                    break
                time.sleep(2)
            diff = {f"{k}/{e}": {"sent": sent.get((k, e)), "received": received.get((k, e))}
                    for (k, e) in sorted(set(sent) | set(received)) if sent.get((k, e)) != received.get((k, e))}
            summary["conservation"] = {"pairs": len(sent), "equal": not diff, "differences": diff,
                                       "refused": sums["refused"], "undecodable": sums["undecodable"]}
            print(f"conservation over {len(sent)} application-environments: "
                  f"{'equal' if not diff else f'{len(diff)} differ'}", file=sys.stderr)
            status = 0 if not diff else 1
        print(json.dumps(summary))
        return status
    finally:
        for c in reversed(children):
            if c.poll() is None:
                c.send_signal(signal.SIGTERM)
                try:
                    c.wait(10)
                except subprocess.TimeoutExpired:
                    c.kill()
                    c.wait()


if __name__ == "__main__":
    sys.exit(main())
