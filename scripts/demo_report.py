#!/usr/bin/env python3
"""The demo's report, from the files scripts/demo.sh leaves in its folder:
daemons.json (the daemon simulator's report), backend-sums.json (the backend
simulator's /sums), proxy-metrics.txt (the proxy's /metrics) and proxy.log.

  demo_report.py DIR [--upload-seconds S] [--total-seconds S]   prints the report
  demo_report.py --check DIR                                    status 0 when the sums are equal
                                                                and the proxy's ledger is settled
"""
import argparse
import json
import os
import re
import sys

LOSS_REASONS = ("failed", "buffer_full", "expired", "submission_side_full", "shutdown")
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def load(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def totals(table, count_name):
    """{(key, env): (count, requests, rtx)} of a "sent" or "received" object."""
    return {(k, e): (v[count_name], v["requests"], v["rtx"]) for k, envs in table.items() for e, v in envs.items()}


def equal(sent, received):
    """Requests and rtx equal for every application and environment (the counts differ by design)."""
    return bool(sent) and {k: v[1:] for k, v in sent.items()} == {k: v[1:] for k, v in received.items()}


def metrics(path):
    """{(name, ((label, value), ...)): value} of a text exposition; {} when it cannot be read."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return {}
    out = {}
    for line in lines:
        m = SAMPLE.match(line)
        if not m or line.startswith("#"):
            continue
        labels = tuple(sorted(LABEL.findall(m.group(2) or "")))
        try:
            out[(m.group(1), labels)] = float(m.group(3))
        except ValueError:
            pass
    return out


def ledger(samples):
    """The proxy's ledger of the daemons' requests, or None when a figure is missing."""
    p = "quorvane_proxy_ledger_"
    figures = {
        "accepted": samples.get((p + "accepted_requests_total", ())),
        "submitted": samples.get((p + "submitted_requests_total", ())),
        "held": samples.get((p + "held_requests", ())),
    }
    lost = {r: samples.get((p + "lost_requests_total", (("reason", r),))) for r in LOSS_REASONS}
    if None in figures.values() or None in lost.values():
        return None
    figures = {k: int(v) for k, v in figures.items()}
    figures["lost"] = {r: int(v) for r, v in lost.items()}
    return figures


def balanced(led, backend_requests):
    """(accepted == submitted + lost + held, submitted == what the backend received)."""
    if led is None:
        return False, False
    return (led["accepted"] == led["submitted"] + sum(led["lost"].values()) + led["held"],
            led["submitted"] == backend_requests)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--upload-seconds", type=int)
    ap.add_argument("--total-seconds", type=int)
    args = ap.parse_args()
    d = args.dir
    daemons = load(os.path.join(d, "daemons.json"), {})
    sums = load(os.path.join(d, "backend-sums.json"), {})
    sent = totals(daemons.get("sent", {}), "uploads")
    received = totals(sums.get("received", {}), "submissions")
    same = equal(sent, received)
    led = ledger(metrics(os.path.join(d, "proxy-metrics.txt")))
    backend_requests = sum(v[1] for v in received.values())
    adds_up, as_backend = balanced(led, backend_requests)
    if args.check:
        # Settled: nothing held any more, every answered submission counted.
        return 0 if same and adds_up and as_backend and led["held"] == 0 else 1

    try:
        with open(os.path.join(d, "proxy.log"), errors="replace") as f:
            log = f.read().splitlines()
    except OSError:
        log = []
    flush_lines = [line for line in log if "submit-aggregations " in line]
    new_servers = sum(1 for line in log if "incoming-measurements-new-server " in line)
    send_failures = [line for line in log if "failed to send monitoring data" in line]

    out = []
    w = out.append
    cfg = daemons.get("config", {})
    up = daemons.get("uploads", {})
    w("")
    w("=== quorvane-proxy demo: what happened")
    w(f"Daemons (daemon simulator): {cfg.get('servers', '?')} servers in {cfg.get('envs', '?')} environments, "
      f"{cfg.get('apps', '?')} applications, HTTP/{cfg.get('http', '?')}")
    w(f"  uploads sent to the proxy: {up.get('started', 0)}, answered 200: {up.get('ok', 0)}, "
      f"failed: {up.get('failed', 0)}")
    # The proxy answers with the configuration the backend last returned for
    # the server (it sets submit_interval 60 in it), or with its default
    # (submit_interval 10) while it has none for that server.
    intervals = {int(v): n for v, n in daemons.get("submit_interval", {}).items()}
    from_backend = sum(n for v, n in intervals.items() if v not in (-1, 10))
    default = intervals.get(10, 0)
    w(f"  configuration answers: {from_backend + default} of {up.get('ok', 0)} answers carried one: "
      f"{from_backend} the backend's for the server, {default} the proxy's default "
      "(before the backend's first answer for that server)")
    w("Proxy:")
    w(f"  first uploads of a server for an application, forwarded at once: {new_servers}")
    # A short test minute makes many flushes; those that carried measurements tell.
    busy = [line for line in flush_lines if " requests=0 " not in line]
    w(f"  minute flushes: {len(flush_lines)}, with measurements: {len(busy)}")
    for line in busy[-2:]:
        w(f"    {line}")
    if send_failures:
        w(f"  submission failures: {len(send_failures)}, first: {send_failures[0]}")
    w("Backend (backend simulator), monitoring submissions received per application and environment:")
    w(f"  {'application':34} {'environment':11} {'submissions':>11} {'requests (daemons)':>22} "
      f"{'rtx (daemons)':>22}  equal")
    for k in sorted(set(sent) | set(received)):
        r = received.get(k, (0, 0, 0))
        s = sent.get(k, (0, 0, 0))
        w(f"  {k[0]:34} {k[1]:11} {r[0]:>11} {f'{r[1]} ({s[1]})':>22} {f'{r[2]} ({s[2]})':>22}  "
          f"{'yes' if r[1:] == s[1:] else 'NO'}")
    refused = totals(sums.get("refused", {}), "submissions")
    if refused:
        w(f"  refused submissions: {sum(v[0] for v in refused.values())}")
    w(f"sums equal: {'yes' if same else 'NO'} (requests and rtx the daemons had answered 200, "
      "against what the backend received)")
    w("Proxy ledger (the daemons' requests, from the proxy's /metrics):")
    if led is None:
        w("  not scraped: no ledger in proxy-metrics.txt")
    else:
        lost = led["lost"]
        w(f"  accepted:  {led['accepted']} (the daemons had {sum(v[1] for v in sent.values())} answered 200)")
        w(f"  submitted: {led['submitted']} (the backend received {backend_requests})")
        w(f"  lost:      {sum(lost.values())} (" + ", ".join(f"{r} {n}" for r, n in lost.items()) + ")")
        w(f"  held:      {led['held']}")
        w(f"  accepted == submitted + lost + held: {'yes' if adds_up else 'NO'} "
          f"({led['accepted']} == {led['submitted']} + {sum(lost.values())} + {led['held']})")
        w(f"  submitted == the backend's sum: {'yes' if as_backend else 'NO'} "
          f"({led['submitted']} == {backend_requests})")
    if args.upload_seconds is not None and args.total_seconds is not None:
        w(f"time: the daemons were done {args.upload_seconds} s after the start, this report after "
          f"{args.total_seconds} s")
    w(f"logs: {d}/proxy.log (proxy), {d}/backend.log (backend simulator), "
      f"{d}/daemons.json (daemon simulator's report), {d}/proxy-metrics.txt (proxy's metrics); "
      f"certificate {d}/proxy.crt")
    print("\n".join(out))
    return 0 if same and adds_up and as_backend else 1


if __name__ == "__main__":
    sys.exit(main())
