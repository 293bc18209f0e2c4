#!/usr/bin/env python3
"""What the proxy adds to a relayed multipart trace upload (pass-through mode).

  python3 bench/e2e/trace_relay.py [--build build/release] [--rate 200] [--count 2000] [--kb 200]
                                   [--backend sim|nginx|bench] [--warmup 200] [--rounds 1]

Starts the backend simulator (recording nothing) and the Release proxy pointed at it
on loopback, builds one multipart trace upload of about --kb KB (metadata and parts of
Base64 gzip text, as daemons send), then runs trace_relay_load at --rate uploads per
second twice: straight to the simulator, and through the proxy. Prints both latency
reports and the p99 difference. Build quorvane-proxy and trace_relay_load first.

Each path first gets --warmup uploads that are not measured: the proxy opens its
connections to the backend on first need (TLS handshakes, new client handles), which
is start-up, not what a relay costs a running proxy.

--backend nginx puts nginx (answering 200 at once, over TLS) in the simulator's place:
the Python simulator's own TLS handshakes and multipart parsing take milliseconds and
vary a lot, which hides what the proxy itself adds. Needs nginx (nginx-light).
nginx's `return 200` answers as soon as the request header is in, before the body
is read, so its direct figures leave out receiving the upload, which the proxy (and
any backend that uses the upload) cannot skip.

--backend bench puts bench/net_bench_server in its place: the proxy's own HTTPS
server with a route that answers {"ok":true} once the whole upload is read, as a
backend does. Build the target net_bench_server first.
"""
import argparse
import base64
import json
import os
import shutil
import secrets
import socket
import subprocess
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def upload(kb):
    boundary = secrets.token_hex(16)
    apps = [f"key{i:02d}" + "x" * 27 for i in range(4)]
    md = json.dumps({"apps": [{"apiKey": k, "traces": 10} for k in apps], "env": "prod", "server": "web-1"})
    parts = [("metadata", md)]
    per = kb * 1024 // len(apps)
    for k in apps:
        # Incompressible text keeps the size honest (the proxy never decodes it).
        parts.append((k, base64.b64encode(os.urandom(per * 3 // 4)).decode()))
    body = "".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{n}"\r\n\r\n{v}\r\n' for n, v in parts)
    body += f"--{boundary}--\r\n"
    return body.encode(), f"multipart/form-data; boundary={boundary}"


def wait_listening(port):
    """Waits up to about 10 s for something to listen on the loopback port."""
    for _ in range(50):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.1)


def start_nginx(tmp):
    if not shutil.which("nginx"):
        sys.exit("nginx is not installed (apt-get install nginx-light)")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{tmp}/ng.key",
                    "-out", f"{tmp}/ng.crt", "-days", "2", "-subj", "/CN=localhost"], check=True,
                   capture_output=True)
    port = free_port()
    with open(f"{tmp}/nginx.conf", "w") as f:
        f.write(f"""worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
daemon on;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_max_body_size 64m;
  client_body_buffer_size 1m;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {tmp}/ng.crt;
    ssl_certificate_key {tmp}/ng.key;
    location / {{ return 200 '{{"ok":true}}'; }}
  }}
}}
""")
    subprocess.run(["nginx", "-c", f"{tmp}/nginx.conf", "-p", tmp, "-e", f"{tmp}/nginx-error.log"], check=True)
    for _ in range(50):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return port
        except OSError:
            time.sleep(0.1)
    sys.exit("nginx did not start")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--rate", type=float, default=200)
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--kb", type=int, default=200)
    ap.add_argument("--backend", choices=["sim", "nginx", "bench"], default="sim")
    ap.add_argument("--rounds", type=int, default=1,
                    help="direct and through the proxy alternated this many times, --count each; "
                         "the added latencies are given per round and as medians, so that a slow spell "
                         "of the host does not fall on one path only")
    ap.add_argument("--warmup", type=int, default=200,
                    help="uploads sent first on each path and not measured (0: none)")
    args = ap.parse_args()
    build = os.path.join(ROOT, args.build)
    load = os.path.join(build, "bench", "e2e", "trace_relay_load")
    tmp = tempfile.mkdtemp(prefix="qv_trace_relay_")
    body, ctype = upload(args.kb)
    body_file = os.path.join(tmp, "upload")
    with open(body_file, "wb") as f:
        f.write(body)
    procs = []
    try:
        if args.backend == "sim":
            sim = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "backend_sim", "backend_sim.py"),
                                    "--record", "none", "--no-sums", "--cert-dir", tmp], stdout=subprocess.PIPE,
                                   text=True)
            procs.append(sim)
            sim_port = json.loads(sim.stdout.readline())["port"]
        elif args.backend == "bench":
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{tmp}/b.key",
                            "-out", f"{tmp}/b.crt", "-days", "2", "-subj", "/CN=localhost"], check=True,
                           capture_output=True)
            sim_port = free_port()
            procs.append(subprocess.Popen([os.path.join(build, "bench", "net_bench_server"), str(sim_port),
                                           f"{tmp}/b.crt", f"{tmp}/b.key"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
            wait_listening(sim_port)
        else:
            sim_port = start_nginx(tmp)
        port = free_port()
        proxy = subprocess.Popen([os.path.join(build, "quorvane-proxy"), "-listen", f"127.0.0.1:{port}",
                                  "-cert", os.path.join(tmp, "p.crt"), "-private-key", os.path.join(tmp, "p.key"),
                                  "-insecure", "-server", f"https://127.0.0.1:{sim_port}"],
                                 stdout=open(os.path.join(tmp, "proxy.log"), "w"), stderr=subprocess.STDOUT)
        procs.append(proxy)
        wait_listening(port)
        path = "/api/profile/create/multipart"
        urls = {"direct": f"https://127.0.0.1:{sim_port}{path}",
                "through_proxy": f"https://127.0.0.1:{port}{path}"}

        def run(url, count):
            out = subprocess.run([load, url, str(args.rate), str(count), body_file, ctype],
                                 capture_output=True, text=True, timeout=count / args.rate + 120)
            return json.loads(out.stdout)

        if args.warmup > 0:
            for url in urls.values():
                run(url, args.warmup)
        rounds = []
        for _ in range(args.rounds):
            r = {name: run(url, args.count) for name, url in urls.items()}
            r["added_p99_ms"] = round(r["through_proxy"]["p99_ms"] - r["direct"]["p99_ms"], 2)
            r["added_p50_ms"] = round(r["through_proxy"]["p50_ms"] - r["direct"]["p50_ms"], 2)
            rounds.append(r)
        if args.rounds == 1:
            results = rounds[0]
        else:
            results = {"rounds": [{k: (v if k.startswith("added") else {m: v[m] for m in ("p50_ms", "p99_ms", "failed")})
                                   for k, v in r.items()} for r in rounds]}
            for key in ("added_p99_ms", "added_p50_ms"):
                results["median_" + key] = statistics.median(r[key] for r in rounds)
        results["upload_bytes"] = len(body)
        print(json.dumps(results, indent=1))
    finally:
        if os.path.exists(os.path.join(tmp, "nginx.pid")):
            subprocess.run(["kill", open(os.path.join(tmp, "nginx.pid")).read().strip()])
        for p in procs:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    main()
