#!/usr/bin/env python3
"""How many monitoring submissions backend_load takes on one core, with sums on.

  python3 tools/backend_load/measure.py [--build build/release] [--seconds 10]
                                        [--core 1] [--sim-core 0] [--no-sums]
                                        [-- daemon_sim options...]

Build the targets backend_load and daemon_sim in the build folder first. Starts
backend_load pinned to --core (taskset) and drives it with daemon_sim pinned to
--sim-core: submissions to /api/performance/proxy over HTTPS (HTTP/1.1, one
connection per upload in flight), as fast as --concurrency allows. Everything
after "--" goes to daemon_sim (default: --servers 100 --apps 10 --envs 2
--concurrency 16, the upload generator's own shape, whose field is about 140 KB).

Prints the submissions answered per second, backend_load's CPU time per
submission (from /proc/<pid>/stat) and what that makes on a core of its own, and
checks that the sums backend_load counted equal what daemon_sim reports as sent;
the exit status is 1 when they differ or an upload failed.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TICK = os.sysconf("SC_CLK_TCK")
DEFAULT_SIM = ["--servers", "100", "--apps", "10", "--envs", "2", "--concurrency", "16"]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.load(r)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--core", default="1", help="the core backend_load runs on")
    ap.add_argument("--sim-core", default="0", help="the core daemon_sim runs on")
    ap.add_argument("--no-sums", action="store_true", help="backend_load does not decode submissions")
    ap.add_argument("sim_args", nargs="*")
    args = ap.parse_args()
    backend_bin = os.path.join(args.build, "tools", "backend_load", "backend_load")
    sim_bin = os.path.join(args.build, "tools", "daemon_sim", "daemon_sim")
    for b in (backend_bin, sim_bin):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b}: build the targets backend_load and daemon_sim first")

    work = tempfile.mkdtemp(prefix="qv-backend-load-")
    backend = subprocess.Popen(["taskset", "-c", args.core, backend_bin, "--cert-dir", work, "--record", "none",
                                *(["--no-sums"] if args.no_sums else [])],
                               stdout=subprocess.PIPE)
    try:
        info = json.loads(backend.stdout.readline())
        control = f"http://127.0.0.1:{info['control_port']}"
        cmd = ["taskset", "-c", args.sim_core, sim_bin,
               "--url", f"https://127.0.0.1:{info['port']}/api/performance/proxy", "--cacert", info["cert"],
               "--http1.1", *(args.sim_args or DEFAULT_SIM), "--duration", str(args.seconds)]
        c0 = cpu_seconds(backend.pid)
        sim = subprocess.run(cmd, stdout=subprocess.PIPE, timeout=args.seconds + 120, check=False)
        cpu = cpu_seconds(backend.pid) - c0
        if sim.returncode != 0:
            sys.exit(f"daemon_sim failed ({sim.returncode})")
        r = json.loads(sim.stdout)
        answered = r["uploads"]["ok"] + r["uploads"]["failed"]
        elapsed = r["elapsed_s"]
        per_ms = 1000 * cpu / answered if answered else 0
        summary = {
            "command": " ".join(cmd),
            "submissions": answered, "failed": r["uploads"]["failed"], "errors": r["errors"],
            "submissions_per_s": round(answered / elapsed, 1) if elapsed else 0,
            "field_bytes": r["config"]["payload_bytes"], "body_bytes_mean": r["body_bytes"]["mean"],
            "latency_ms": r["latency_ms"],
            "backend_load": {"cpu_percent": round(100 * cpu / elapsed, 1) if elapsed else 0,
                             "cpu_ms_per_submission": round(per_ms, 3),
                             "submissions_per_s_on_one_core": round(1000 / per_ms) if per_ms else 0},
            "daemon_sim": {"cpu_percent": r["cpu_percent"]},
        }
        status = 0 if r["uploads"]["failed"] == 0 else 1
        if not args.no_sums:
            sums = get_json(control + "/sums")
            sent = {(k, e): (v["uploads"], v["requests"], v["rtx"]) for k, es in r["sent"].items()
                    for e, v in es.items()}
            got = {(k, e): (v["submissions"], v["requests"], v["rtx"]) for k, es in sums["received"].items()
                   for e, v in es.items()}
            summary["sums_equal"] = sent == got and sums["undecodable"] == 0
            status = status or (0 if summary["sums_equal"] else 1)
        b = summary["backend_load"]
        print(f"{answered} submissions of {summary['body_bytes_mean']} bytes in {elapsed:.1f} s: "
              f"{summary['submissions_per_s']}/s; backend_load {b['cpu_percent']}% of core {args.core}, "
              f"{b['cpu_ms_per_submission']} ms CPU per submission ({b['submissions_per_s_on_one_core']}/s on a core "
              f"of its own); sums {'equal' if summary.get('sums_equal') else 'not checked' if args.no_sums else 'DIFFER'}",
              file=sys.stderr)
        print(json.dumps(summary))
        return status
    finally:
        backend.send_signal(signal.SIGTERM)
        try:
            backend.wait(10)
        except subprocess.TimeoutExpired:
            backend.kill()
            backend.wait()
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    sys.exit(main())
