#!/usr/bin/env python3
"""A fleet on loopback for a bounded time: backend_load, the Release proxy and daemon_sim
with every server uploading once a minute, reported per minute of the proxy.

  python3 bench/e2e/fleet.py [--build build/release] [--minutes 5] [--servers 10000]
                             [--apps 1000] [--envs 2] [--apps-per-server 1]
                             [--backend-delay S] [--outage START:LENGTH] [--hang START:LENGTH]
                             [--proxy-args "..."] [--ingest-host NAME] [-- daemon_sim options...]

Build the targets quorvane-proxy, daemon_sim and backend_load in the build folder first.
daemon_sim runs with --interval 60 (each server once a minute) for --minutes minutes of
uploads; then the script waits (at most --flush-limit seconds) for the minute flush that
carries the last uploads and for its submissions to arrive. Options after "--" go to
daemon_sim after the script's own (payload shape, --concurrency, --connections...).

A proxy minute runs from one "submit-aggregations" log line to the next (the log has 1 s
resolution; the first row runs from the start to the first flush). Per minute:
  flush     seconds from the start of the uploads to the flush's log line, with the
            environments, servers and requests it started submissions for
  backend   submissions ("/api/performance/proxy") the backend recorded in the minute
            (at their arrival), split into the new servers' forwards ("new": the
            proxy's incoming-measurements-new-server lines of the minute) and the
            rest ("flush": the minute's flush submissions, and retries if any)
  window    arrivals within the flush's window (the proxy's submission window +
            backend delay + 10 s); first/last: seconds from the flush's log line to
            the first and last of them (forwards of the minute included)
  fail      proxy log lines with "failed to send", "dropped" or "could not"
  RSS, threads, fds: the proxy's maximum over the minute's one-second samples;
  CPU%      mean of one processor over the minute, for the proxy, daemon_sim and
            backend_load
At the end: daemon_sim's latency (whole run), and per API key and environment the sums
of "requests" and "rtx" daemon_sim had answered 200 against the backend's /sums
"received" (and, when daemon_sim counts uploads failed, against sent + failed: the proxy
may have taken those). Exit status 1 when sent and received differ, unless --outage or --hang was given: losses
are expected then, and the share of the sent requests that reached the backend is printed.
The last line on standard output is one JSON object with everything.
"""
import argparse
import calendar
import json
import math
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

# The process figures and port helpers are measure.py's, next to this file.
from measure import cpu_seconds, free_port, wait_listening

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUBMISSION_PATH = "/api/performance/proxy"
SUBMISSION_WINDOW_S = 30  # the proxy spreads a minute's submissions over this
FAIL_RE = re.compile(r"failed to send|dropped|could not", re.IGNORECASE)
STAMP_RE = re.compile(r"^(?:sender: )?(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*)$")
FLUSH_RE = re.compile(r"submit-aggregations applications=(\d+) environments=(\d+) servers=(\d+) requests=(-?\d+)")


def status_fields(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "Threads"):
                out[key] = int(value.split()[0])
    return out


def control(port, path, body=..., timeout=30):
    """GET when body is ..., else POST body as JSON (None posts null: /default's reset)."""
    data = None if body is ... else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method="GET" if data is None else "POST")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.load(r)


def totals(table):
    """{(key, env): (requests, rtx)} of a "sent" or "received" object."""
    return {(k, e): (v["requests"], v["rtx"]) for k, envs in table.items() for e, v in envs.items()}


def window(text):
    start, _, length = text.partition(":")
    return float(start), float(length)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Sampler(threading.Thread):
    """Once a second: the proxy's RSS, threads, descriptors and the CPU time of all three."""

    def __init__(self, pids):
        super().__init__(daemon=True)
        self.pids = pids  # name -> pid
        self.samples = []
        self.stop = threading.Event()

    def run(self):
        prev = None
        while not self.stop.is_set():
            t = time.time()
            s = {"t": t}
            try:
                st = status_fields(self.pids["proxy"])
                s["rss_kib"] = st.get("VmRSS", 0)
                s["threads"] = st.get("Threads", 0)
                s["fds"] = len(os.listdir(f"/proc/{self.pids['proxy']}/fd"))
            except OSError:
                pass
            cpu = {}
            for name, pid in self.pids.items():
                try:
                    cpu[name] = cpu_seconds(pid)
                except OSError:
                    pass
            if prev:
                dt = t - prev[0]
                for name, c in cpu.items():
                    if name in prev[1] and dt > 0:
                        s[f"cpu_{name}"] = 100 * (c - prev[1][name]) / dt
            prev = (t, cpu)
            self.samples.append(s)
            self.stop.wait(max(0.0, 1.0 - (time.time() - t)))


def parse_proxy_log(paths):
    """Flushes, new-server lines and failure lines with their (1 s) times."""
    flushes, new_servers, failures = [], [], []
    for path in paths:
        with open(path, errors="replace") as f:
            for line in f:
                m = STAMP_RE.match(line.rstrip("\n"))
                if not m:
                    continue
                t = calendar.timegm(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))  # the proxy runs with TZ=UTC
                text = m.group(2)
                if text.startswith("submit-aggregations"):
                    fm = FLUSH_RE.search(text)
                    if fm:
                        flushes.append({"t": t, "applications": int(fm.group(1)), "environments": int(fm.group(2)),
                                        "servers": int(fm.group(3)), "requests": int(fm.group(4))})
                elif text.startswith("incoming-measurements-new-server"):
                    new_servers.append(t)
                if FAIL_RE.search(text):
                    failures.append((t, text[:200]))
    flushes.sort(key=lambda f: f["t"])
    return flushes, new_servers, failures


def minutes_table(t0, t_end, flushes, arrivals, new_servers, failures, samples, flush_window):
    bounds = [t0] + [f["t"] for f in flushes if f["t"] >= t0] + [t_end]
    bounds = sorted(set(bounds))
    rows = []
    for i in range(len(bounds) - 1):
        lo, hi = bounds[i], bounds[i + 1]
        flush = next((f for f in flushes if f["t"] == lo), None)
        inside = [a for a in arrivals if lo <= a < hi]
        in_window = [a for a in inside if flush and a < lo + flush_window]
        ss = [s for s in samples if lo <= s["t"] < hi]
        # Log times are whole seconds: the first and last rows' bounds are rounded down to match.
        new = sum(1 for t in new_servers if math.floor(lo) <= t < math.floor(hi))

        def peak(k):
            v = [s[k] for s in ss if k in s]
            return max(v) if v else None

        def mean(k):
            v = [s[k] for s in ss if k in s]
            return round(sum(v) / len(v), 1) if v else None

        rows.append({
            "from_s": round(lo - t0, 1), "to_s": round(hi - t0, 1),
            "flush": None if not flush else {k: flush[k] for k in ("environments", "servers", "requests")},
            "backend": len(inside), "flush_window": len(in_window),
            "new_server_lines": new,
            # Forwards reach the backend milliseconds after their log line; the rest
            # are the flush's submissions (and, after failures, their retries).
            "flush_submissions": len(inside) - new,
            "first_s": round(min(in_window) - lo, 2) if in_window else None,
            "last_s": round(max(in_window) - lo, 2) if in_window else None,
            "failures": sum(1 for t, _ in failures if lo <= t < hi),
            "rss_mib_max": round(peak("rss_kib") / 1024, 1) if peak("rss_kib") else None,
            "threads_max": peak("threads"), "fds_max": peak("fds"),
            "cpu_proxy": mean("cpu_proxy"), "cpu_daemon_sim": mean("cpu_daemon_sim"),
            "cpu_backend": mean("cpu_backend"),
        })
    return rows


def print_table(rows, out):
    head = (f"{'from':>6} {'flush env/srv':>14} {'backend':>7} {'flush':>6} {'new':>6} {'window':>6} "
            f"{'first':>6} {'last':>6} {'fail':>5} {'RSS MiB':>8} {'thr':>5} {'fds':>6} "
            f"{'CPU% proxy/sim/backend':>22}")
    print(head, file=out)

    def f(v, fmt="{}"):
        return "-" if v is None else fmt.format(v)

    for r in rows:
        fl = f"{r['flush']['environments']}/{r['flush']['servers']}" if r["flush"] else "(start)"
        cpu = f"{f(r['cpu_proxy'])}/{f(r['cpu_daemon_sim'])}/{f(r['cpu_backend'])}"
        print(f"{r['from_s']:>6.0f} {fl:>14} {r['backend']:>7} {r['flush_submissions']:>6} "
              f"{r['new_server_lines']:>6} {r['flush_window']:>6} {f(r['first_s']):>6} {f(r['last_s']):>6} {r['failures']:>5} "
              f"{f(r['rss_mib_max']):>8} {f(r['threads_max']):>5} {f(r['fds_max']):>6} {cpu:>22}", file=out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--minutes", type=float, default=5, help="minutes of uploads")
    ap.add_argument("--servers", type=int, default=10000)
    ap.add_argument("--apps", type=int, default=1000)
    ap.add_argument("--envs", type=int, default=2)
    ap.add_argument("--apps-per-server", type=int, default=1)
    ap.add_argument("--backend-delay", type=float, default=0, help="seconds before the backend answers")
    ap.add_argument("--outage", type=window, help="START:LENGTH seconds: the backend closes connections unanswered")
    ap.add_argument("--hang", type=window, help="START:LENGTH seconds: the backend holds connections unanswered")
    ap.add_argument("--hang-limit", type=float, default=120, help="backend_load --hang-limit")
    ap.add_argument("--proxy-args", default="", help="extra proxy arguments, one string")
    ap.add_argument("--ingest-host", default="",
                    help="a host name with the ingest prefix (e.g. ingest.fleet.test) for the backend, so that the "
                         "proxy takes the direct retry settings; it resolves to 127.0.0.1 in a mount namespace of "
                         "the proxy's own with its own hosts file (needs root and unshare)")
    ap.add_argument("--flush-limit", type=float, default=200,
                    help="seconds to wait after the uploads for the last flush's submissions")
    ap.add_argument("sim_args", nargs="*")
    args = ap.parse_args()
    if args.outage and args.hang:
        sys.exit("--outage and --hang exclude each other")
    proxy_bin = os.path.join(args.build, "quorvane-proxy")
    sim_bin = os.path.join(args.build, "tools", "daemon_sim", "daemon_sim")
    backend_bin = os.path.join(args.build, "tools", "backend_load", "backend_load")
    for b in (proxy_bin, sim_bin, backend_bin):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b}: build the targets quorvane-proxy, daemon_sim and backend_load first")

    children = []

    # Stopped from outside (timeout): the children get SIGTERM here at once, as the
    # exit's clean-up may not run while a thread holds the interpreter up.
    def on_term(*_):
        for c in children:
            if c.poll() is None:
                c.send_signal(signal.SIGTERM)
        sys.exit(143)

    signal.signal(signal.SIGTERM, on_term)
    work = tempfile.mkdtemp(prefix="qv-fleet-")
    timers = []
    faults_expected = bool(args.outage or args.hang)
    try:
        load_start = loadavg()
        backend = subprocess.Popen([backend_bin, "--cert-dir", work, "--record", "meta", "--max-records", "2000000",
                                    "--hang-limit", str(args.hang_limit)],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        children.append(backend)
        info = json.loads(backend.stdout.readline())
        cport = info["control_port"]
        if args.backend_delay > 0:
            control(cport, "/default", {"delay": args.backend_delay})
        port = free_port()
        err = open(os.path.join(work, "proxy.err"), "w")
        out = open(os.path.join(work, "proxy.out"), "w")
        backend_host = args.ingest_host or "127.0.0.1"
        proxy_cmd = [proxy_bin, "-listen", f"127.0.0.1:{port}",
                     "-cert", os.path.join(work, "proxy.crt"),
                     "-private-key", os.path.join(work, "proxy.key"),
                     "-cert-hosts", "127.0.0.1,localhost", "-hostname", "fleet",
                     "-server", f"https://{backend_host}:{info['port']}", "-insecure",
                     *shlex.split(args.proxy_args)]
        if args.ingest_host:
            hosts = os.path.join(work, "hosts")
            with open(hosts, "w") as f:
                f.write(f"127.0.0.1 localhost {args.ingest_host}\n")
            # exec keeps the proxy's process id the one sampled.
            proxy_cmd = ["unshare", "--mount", "sh", "-c",
                         f"mount --bind {shlex.quote(hosts)} /etc/hosts && exec " + shlex.join(proxy_cmd)]
        proxy = subprocess.Popen(proxy_cmd, stdout=out, stderr=err, env={**os.environ, "TZ": "UTC"})
        children.append(proxy)
        if not wait_listening(port):
            sys.exit(f"the proxy did not start; its log: {work}/proxy.err")

        duration = args.minutes * 60
        cmd = [sim_bin, "--url", f"https://127.0.0.1:{port}", "--insecure",
               "--servers", str(args.servers), "--apps", str(args.apps), "--envs", str(args.envs),
               "--apps-per-server", str(args.apps_per_server), "--interval", "60",
               "--concurrency", "256", "--connections", "8", "--timeout", "60",
               *args.sim_args, "--duration", str(duration)]
        sim_err = open(os.path.join(work, "daemon_sim.err"), "w")
        sim = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=sim_err)
        children.append(sim)
        sampler = Sampler({"proxy": proxy.pid, "daemon_sim": sim.pid, "backend": backend.pid})
        sampler.start()
        # daemon_sim generates its fields (seconds for a thousand applications) before its
        # clock starts; a new server's first upload is forwarded at once, so the backend's
        # first request marks the start of the uploads.
        t0 = time.time()
        start_limit = t0 + 300
        while time.time() < start_limit and sim.poll() is None:
            if control(cport, "/stats")["requests"] > 0:
                break
            time.sleep(0.2)
        t0 = time.time()

        fault_log = []
        fault = args.outage or args.hang
        if fault:
            behaviour = {"action": "close" if args.outage else "hang"}
            restore = {"delay": args.backend_delay} if args.backend_delay > 0 else None

            def switch(body, what):
                control(cport, "/default", body)
                fault_log.append({"t_s": round(time.time() - t0, 1), "default": body, "what": what})

            timers = [threading.Timer(fault[0], switch, (behaviour, "start")),
                      threading.Timer(fault[0] + fault[1], switch, (restore, "end"))]
            for t in timers:
                t.start()

        report, _ = sim.communicate(timeout=duration + 600)
        t_uploads_end = time.time()
        if sim.returncode != 0:
            sys.exit(f"daemon_sim failed ({sim.returncode}); see {work}/daemon_sim.err")
        r = json.loads(report)
        if fault:  # the backend is answering again before the last flush is awaited
            for t in timers:
                t.join(timeout=max(0.0, fault[0] + fault[1] - (time.time() - t0)) + 5)

        # The flush after the last upload carries it; its submissions take up to the window.
        sent = totals(r["sent"])
        # An upload daemon_sim counts failed (no answer in time, a broken stream) may
        # still have been taken by the proxy: then it reaches the backend too.
        offered = {k: tuple(a + b for a, b in zip(sent.get(k, (0, 0)), v)) for k, v in totals(r["failed"]).items()}
        offered = {**sent, **offered}
        limit = time.time() + args.flush_limit
        flush_window = SUBMISSION_WINDOW_S + args.backend_delay + 10
        received, sums = {}, {}
        last_flush_seen = None
        while time.time() < limit:
            flushes, _, _ = parse_proxy_log([err.name])
            after = [f for f in flushes if f["t"] >= int(t_uploads_end)]
            sums = control(cport, "/sums")
            received = totals(sums["received"])
            if received == sent or received == offered:
                break
            if after and last_flush_seen is None:
                last_flush_seen = after[0]["t"]
            # With faults, what is lost stays lost: stop once the flush's window has passed.
            if faults_expected and last_flush_seen and time.time() > last_flush_seen + flush_window + 5:
                break
            time.sleep(2)
        t_end = time.time()
        sampler.stop.set()
        sampler.join(5)

        records = control(cport, "/requests", timeout=120)
        arrivals = sorted(x["time"] for x in records if x.get("path") == SUBMISSION_PATH)
        stats = control(cport, "/stats")
        err.flush()
        out.flush()
        flushes, new_servers, failures = parse_proxy_log([err.name, out.name])
        rows = minutes_table(t0, t_end, flushes, arrivals, new_servers, failures, sampler.samples, flush_window)
        load_end = loadavg()

        print(f"fleet: {args.servers} servers, {args.apps} apps x {args.envs} envs, "
              f"{args.apps_per_server} app(s) per server, {args.minutes:g} min of uploads; "
              f"load average {load_start} at start, {load_end} at end; work folder {work}", file=sys.stderr)
        if fault_log:
            print(f"backend faults: {fault_log}", file=sys.stderr)
        print_table(rows, sys.stderr)

        lat = r["latency_ms"]
        answered = r["uploads"]["ok"] + r["uploads"]["failed"]
        print(f"daemon_sim: {answered} uploads answered, {r['uploads']['failed']} failed, "
              f"{r.get('uploads_per_s')}/s, latency p50 {lat['p50']:.1f} ms p99 {lat['p99']:.1f} ms "
              f"max {lat['max']:.1f} ms, lag {r['lag_ms']} ms, its CPU {r['cpu_percent']}%, "
              f"fields generated in {r.get('prepare_s')} s before its clock",
              file=sys.stderr)

        diff = {f"{k}/{e}": {"sent": sent.get((k, e)), "received": received.get((k, e))}
                for (k, e) in sorted(set(sent) | set(received)) if sent.get((k, e)) != received.get((k, e))}
        between = all(sent.get(k, (0, 0))[i] <= received.get(k, (0, 0))[i] <= offered.get(k, (0, 0))[i]
                      for k in set(sent) | set(received) | set(offered) for i in (0, 1))
        sent_req = sum(v[0] for v in sent.values())
        recv_req = sum(v[0] for v in received.values())
        share = recv_req / sent_req if sent_req else None
        pct = f" ({100 * share:.3f}%)" if share is not None else ""
        print(f"conservation over {len(sent)} application-environments: "
              f"{'equal' if not diff else f'{len(diff)} differ'}; requests sent {sent_req}, received {recv_req}{pct}",
              file=sys.stderr)
        if diff and r["uploads"]["failed"]:
            verdict = ("equals sent + failed in every pair" if received == offered else
                       "lies between sent and sent + failed in every pair" if between else
                       "is outside sent .. sent + failed in some pair")
            print(f"  with the {r['uploads']['failed']} uploads daemon_sim counts failed: received {verdict}",
                  file=sys.stderr)
        fail_texts = {}
        for _, text in failures:
            key = re.sub(r"\d+", "N", text)[:120]
            fail_texts[key] = fail_texts.get(key, 0) + 1
        for text, n in sorted(fail_texts.items(), key=lambda x: -x[1])[:8]:
            print(f"  proxy log x{n}: {text}", file=sys.stderr)

        summary = {
            "command": " ".join(cmd), "proxy_args": args.proxy_args, "backend_delay": args.backend_delay,
            "outage": args.outage, "hang": args.hang, "faults": fault_log,
            "loadavg_start": load_start, "loadavg_end": load_end,
            "minutes": rows,
            "flushes": [{**f, "t_s": f["t"] - round(t0)} for f in flushes],
            "daemon_sim": {"uploads": r["uploads"], "status": r["status"], "errors": r["errors"],
                           "uploads_per_s": r.get("uploads_per_s"), "latency_ms": lat, "lag_ms": r["lag_ms"],
                           "cpu_percent": r["cpu_percent"], "payload_bytes": r["config"]["payload_bytes"]},
            "backend": {"stats": stats, "submissions_recorded": len(arrivals),
                        "refused": sums.get("refused"), "undecodable": sums.get("undecodable")},
            "proxy_log_failures": fail_texts,
            "conservation": {"pairs": len(sent), "equal": not diff, "differing_pairs": len(diff),
                             "differences": dict(list(diff.items())[:20]),
                             "equal_to_sent_plus_failed": received == offered, "between_sent_and_sent_plus_failed": between,
                             "requests_sent": sent_req, "requests_received": recv_req,
                             "share_received": share},
        }
        print(json.dumps(summary))
        if faults_expected:
            return 0
        return 0 if not diff else 1
    finally:
        for t in timers:
            t.cancel()
        for c in reversed(children):
            if c.poll() is None:
                c.send_signal(signal.SIGTERM)
                try:
                    c.wait(15)
                except subprocess.TimeoutExpired:
                    c.kill()
                    c.wait()


if __name__ == "__main__":
    sys.exit(main())
