#!/usr/bin/env python3
"""Ingest-backend simulator: a real HTTPS (or plain HTTP) server for tests and demos.

It answers the six backend calls, records every request it receives (headers,
multipart fields, fields decoded from Base64 + gzip) and can be told to fail.

Start-up prints one JSON line on standard output:
  {"port": <https port>, "control_port": <plain HTTP control port>, "cert": <PEM path>}

Usage:
  backend_sim.py [--port P] [--control-port P] [--plain] [--record full|meta|none]
                 [--max-records N] [--cert-dir DIR] [--cert-mode normal|nonames|wrongname]
  --record full  (default) keeps every request with its body and decoded fields;
           meta  keeps requests without bodies (multipart fields by name and size);
           none  keeps no requests at all. Use meta or none for load runs: the
                 sums below are kept in every mode.
  --max-records N  keeps only the latest N requests.
  --no-sums        does not decode submissions for /sums (load runs that do not check them).

Control API (plain HTTP on 127.0.0.1:<control_port>):
  GET  /requests  recorded requests, oldest first (JSON list)
  GET  /stats     {"handshakes": n, "connections": n, "requests": n}
  GET  /sums      what the monitoring submissions ("/api/performance/proxy") carried,
                  per application and environment:
                  {"received": {KEY: {ENV: {"submissions": n, "requests": n, "rtx": n}}},
                   "refused": {same, for submissions not answered with a status below 400},
                   "undecodable": n, "errors": [first texts]}
                  ENV is the "env" of the submission's "metadata" field; each field
                  named KEY (Base64 of gzip of {KEY: aggregate}) adds the "requests"
                  and "rtx" of every service of its aggregate. Minute submissions
                  and forwarded uploads of new servers have the same form and both
                  count. A submission counts once its answer has been written.
  POST /script    JSON list of behaviours, used one per matching request, in order
  POST /default   one behaviour used when the script has none for a request
  POST /reset     forget requests, counters, sums, script and default

A behaviour is a JSON object; every key is optional:
  path          only requests to this path use it
  status        answer status (default 200)
  body          answer body text
  content_type  answer Content-Type (omitted when null)
  body_size     answer with this many bytes of "x" instead of body
  delay         seconds to wait before answering
  action        "reset" (TCP RST), "close" (close without answer),
                "hang" (never answer; ends when the client goes away, at most 120 s),
                "garbage" (bytes that are no HTTP, then close)
"""
import argparse
import base64
import binascii
import io
import collections
import json
import os
import re
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import zlib
from email.parser import BytesParser
from email.policy import HTTP as HTTP_POLICY
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 256 << 20
SUBMISSION_PATH = "/api/performance/proxy"
MAX_ERRORS = 20


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = collections.deque()
        self.request_count = 0
        self.script = []
        self.default = None
        self.handshakes = 0
        self.connections = 0
        self.sums = {"received": {}, "refused": {}}
        self.undecodable = 0
        self.errors = []

    def configure(self, max_records):
        self.requests = collections.deque(maxlen=max_records)

    def reset(self):
        with self.lock:
            self.requests.clear()
            self.request_count = 0
            self.script.clear()
            self.default = None
            self.handshakes = 0
            self.connections = 0
            self.sums = {"received": {}, "refused": {}}
            self.undecodable = 0
            self.errors = []

    def add_submission(self, submission, accepted):
        env, apps, errors = submission
        with self.lock:
            self._count(env, apps, "received" if accepted else "refused", 1)
            self.undecodable += len(errors)
            self.errors += errors[:MAX_ERRORS - len(self.errors)]

    def withdraw_submission(self, submission):
        """Moves a submission counted as received to refused: its answer never got out."""
        env, apps, _ = submission
        with self.lock:
            self._count(env, apps, "received", -1)
            self._count(env, apps, "refused", 1)

    def _count(self, env, apps, table_name, sign):
        table = self.sums[table_name]
        for key, (requests, rtx) in apps.items():
            entry = table.setdefault(key, {}).setdefault(
                env, {"submissions": 0, "requests": 0, "rtx": 0})
            entry["submissions"] += sign
            entry["requests"] += sign * requests
            entry["rtx"] += sign * rtx

    def behaviour_for(self, path):
        with self.lock:
            for i, b in enumerate(self.script):
                if b.get("path") in (None, path):
                    return self.script.pop(i)
            return self.default


STATE = State()


def make_cert(directory, mode):
    """Self-signed certificate for localhost, or one with no names, or one for another host."""
    os.makedirs(directory, exist_ok=True)
    cert = os.path.join(directory, f"sim-{mode}.crt")
    key = os.path.join(directory, f"sim-{mode}.key")
    if os.path.exists(cert) and os.path.exists(key):
        return cert, key
    tmp = f".{os.getpid()}.tmp"
    cmd = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-days", "30", "-keyout", key + tmp, "-out", cert + tmp]
    if mode == "normal":
        cmd += ["-subj", "/CN=localhost", "-addext",
                "subjectAltName=DNS:localhost,DNS:ingest.quorvane.example,IP:127.0.0.1,IP:::1",
                "-addext", "basicConstraints=critical,CA:TRUE"]
    elif mode == "nonames":
        cmd += ["-subj", "/O=Simulator Without Names", "-addext", "basicConstraints=critical,CA:TRUE"]
    elif mode == "wrongname":
        cmd += ["-subj", "/CN=other.example", "-addext", "subjectAltName=DNS:other.example",
                "-addext", "basicConstraints=critical,CA:TRUE"]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.replace(key + tmp, key)
    os.replace(cert + tmp, cert)
    return cert, key


def decode_payload(raw):
    """Base64 then gzip; returns (text or None, details)."""
    info = {}
    try:
        compressed = base64.b64decode(raw, validate=True)
    except (binascii.Error, ValueError):
        return None, {"error": "not base64"}
    info["base64_padded"] = len(raw) % 4 == 0
    if len(compressed) >= 10 and compressed[:2] == b"\x1f\x8b":
        flags = compressed[3]
        info["gzip_mtime"] = struct.unpack("<I", compressed[4:8])[0]
        info["gzip_has_name"] = bool(flags & 0x08)
    try:
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        data = d.decompress(compressed) + d.flush()
        info["gzip_trailing_bytes"] = len(d.unused_data)
    except zlib.error as e:
        return None, {"error": f"not gzip: {e}"}
    return data.decode("utf-8", "replace"), info


BOUNDARY = re.compile(r'boundary=(?:"([^"]+)"|([^;\s]+))', re.IGNORECASE)
FIELD_NAME = re.compile(rb'^content-disposition:[^\r\n]*?\bname="((?:[^"\\]|\\.)*)"',
                        re.IGNORECASE | re.MULTILINE)


def split_form(content_type, body):
    """(name, bytes) of every part of a multipart/form-data body with CRLF line
    ends, as the proxy and daemons write them; None when it is no such body.
    Cheap next to the email parser: one split at C speed, no copies of parts."""
    if not content_type or not content_type.lower().startswith("multipart/form-data"):
        return None
    m = BOUNDARY.search(content_type)
    if not m:
        return None
    delimiter = b"\r\n--" + (m.group(1) or m.group(2)).encode()
    pieces = (b"\r\n" + body).split(delimiter)
    fields = []
    for piece in pieces[1:]:
        if piece.startswith(b"--"):
            break
        header, sep, content = piece.partition(b"\r\n\r\n")
        if not sep:
            continue
        name = FIELD_NAME.search(header)
        fields.append((name.group(1).decode("utf-8", "replace") if name else None, content))
    return fields


def application_totals(name, raw):
    """(requests, rtx) summed over the services of the aggregate in one field."""
    doc = json.loads(zlib.decompress(base64.b64decode(raw, validate=True), 16 + zlib.MAX_WBITS))
    if not isinstance(doc, dict) or not isinstance(doc.get(name), dict):
        raise ValueError(f"no aggregate for {name}")
    requests = rtx = 0
    for service in (doc[name].get("services") or {}).values():
        if isinstance(service, dict):
            requests += int(service.get("requests") or 0)
            rtx += int(service.get("rtx") or 0)
    return requests, rtx


def submission_totals(form):
    """(env, {key: (requests, rtx)}, [errors]) of one monitoring submission."""
    env, apps, errors = None, {}, []
    for name, raw in form:
        if name == "metadata":
            if env is None:
                try:
                    meta = json.loads(raw)
                    env = meta.get("env") if isinstance(meta, dict) else None
                except ValueError:
                    pass
                env = env if isinstance(env, str) else ""
            continue
        if name is None:
            continue
        try:
            requests, rtx = application_totals(name, raw)
        except (ValueError, TypeError, AttributeError, binascii.Error, zlib.error) as e:
            errors.append(f"{name}: {e}")
            continue
        r0, x0 = apps.get(name, (0, 0))
        apps[name] = (r0 + requests, x0 + rtx)
    return env or "", apps, errors


def parse_multipart(content_type, body):
    if not content_type or not content_type.startswith("multipart/form-data"):
        return None
    msg = BytesParser(policy=HTTP_POLICY).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    fields = []
    if not msg.is_multipart():
        return fields
    for part in msg.iter_parts():
        raw = part.get_payload(decode=True) or b""
        text = raw.decode("utf-8", "replace")
        entry = {"name": part.get_param("name", header="content-disposition"), "raw": text,
                 "headers": [[k, str(v)] for k, v in part.items()]}
        decoded, info = decode_payload(raw)
        entry["decoded"] = decoded
        entry["decode_info"] = info
        fields.append(entry)
    return fields


def config_answer(form):
    """Configuration records for the servers named in a submission's metadata."""
    servers, apps = [], []
    for name, raw in form or []:
        if name != "metadata":
            continue
        try:
            meta = json.loads(raw)
        except ValueError:
            continue
        if isinstance(meta, dict):
            if meta.get("server"):
                servers.append(meta["server"])
            servers += list((meta.get("upstream_servers") or {}).keys())
            apps = meta.get("upstream_apps") or meta.get("apps") or []
    app_config = {"disabled": False, "errors": True, "realtime": False, "num_keep_traces": 10,
                  "traces_batch": 50}
    return {s: {"ok": True, "rev": 1, "rateLimit": 0, "config": {a: app_config for a in apps},
                "disabled": False, "lowest_maintained_php_version": "8.1", "submit_interval": 60}
            for s in servers}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "backend-sim"

    def log_message(self, fmt, *args):  # quiet
        pass

    def handle(self):
        with STATE.lock:
            STATE.connections += 1
        # Headers and body go out in separate writes; without this, delayed ACKs
        # add 40 ms to every kept-alive exchange.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.server.tls_context is not None:
            try:
                self.request.settimeout(10)
                tls = self.server.tls_context.wrap_socket(self.request, server_side=True)
                tls.settimeout(None)
            except (ssl.SSLError, OSError):
                return
            with STATE.lock:
                STATE.handshakes += 1
            self.connection = self.request = tls
            self.rfile = tls.makefile("rb", -1)
            self.wfile = tls.makefile("wb", 0)
        super().handle()

    def finish(self):
        try:
            super().finish()
        except (OSError, ValueError):
            pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            self.send_error(413)
            return
        body = self.rfile.read(length) if length else b""
        # The request line as sent: the base class folds a leading "//" in self.path.
        target = self.requestline.split(" ")[1] if " " in self.requestline else self.path
        path = target.split("?", 1)[0]
        content_type = self.headers.get("Content-Type")
        form = split_form(content_type, body)
        mode = self.server.record_mode
        record = None
        if mode != "none":
            record = {
                "method": self.command, "path": path, "target": target,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_len": len(body), "time": time.time(),
            }
            if mode == "full":
                record["body"] = body.decode("utf-8", "replace")
                fields = parse_multipart(content_type, body)
                if fields is not None:
                    record["multipart"] = fields
            elif form is not None:
                record["multipart"] = [{"name": n, "size": len(v)} for n, v in form]
        submission = None
        if path == SUBMISSION_PATH and form is not None and self.server.sums:
            submission = submission_totals(form)
        with STATE.lock:
            STATE.request_count += 1
            if record is not None:
                STATE.requests.append(record)
        b = STATE.behaviour_for(path) or {}

        # Counted before the answer leaves, so a client that reads /sums right after
        # its answer finds the submission there.
        counted = []

        def decided(accepted):
            if submission is not None and not counted:
                STATE.add_submission(submission, accepted)
                counted.append(accepted)

        if not self.answer(b, path, form, decided) and counted == [True]:
            STATE.withdraw_submission(submission)

    def answer(self, b, path, form, decided):
        """Answers as the behaviour says; True when a status below 400 was written.

        decided(accepted) runs before the client can see any answer."""
        if b.get("delay"):
            time.sleep(float(b["delay"]))
        action = b.get("action")
        if action in ("reset", "close", "garbage", "hang"):
            decided(False)
        if action == "reset":
            # Linger 0 makes close() send RST; the file objects hold the fd open until closed.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            for f in (self.rfile, self.wfile):
                try:
                    f.close()
                except OSError:
                    pass
            self.connection.close()
            self.wfile = io.BytesIO()  # what the base class still flushes
            return False
        if action == "close":
            self.close_connection = True
            return False
        if action == "garbage":
            self.wfile.write(b"\x00\x01 this is no HTTP \xff\r\n\r\n")
            self.close_connection = True
            return False
        if action == "hang":
            deadline = time.time() + 120
            while time.time() < deadline:
                r, _, _ = select.select([self.connection], [], [], 0.2)
                if r:
                    try:
                        if not self.connection.recv(1):
                            break
                    except (ssl.SSLError, OSError):
                        break
            self.close_connection = True
            return False

        status = int(b.get("status", 200))
        if "body_size" in b:
            out = b"x" * int(b["body_size"])
        elif "body" in b:
            out = b["body"].encode()
        else:
            out = self.default_body(path, form)
        ctype = b.get("content_type", "application/json" if "body" not in b else None)
        decided(status < 400)
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        try:
            self.wfile.write(out)
        except OSError:
            self.close_connection = True
            return False
        return status < 400

    def default_body(self, path, form):
        if path == SUBMISSION_PATH:
            return json.dumps(config_answer(form)).encode()
        if path == "/api/config":
            return b'{"ok":true}'
        return b'{"ok":true}'


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, obj, status=200):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with STATE.lock:
            if self.path == "/requests":
                obj = list(STATE.requests)
            elif self.path == "/stats":
                obj = {"handshakes": STATE.handshakes, "connections": STATE.connections,
                       "requests": STATE.request_count}
            elif self.path == "/sums":
                obj = {"received": STATE.sums["received"], "refused": STATE.sums["refused"],
                       "undecodable": STATE.undecodable, "errors": list(STATE.errors)}
            else:
                obj = None
        if obj is None:
            self.reply({"error": "unknown"}, 404)
        else:
            self.reply(obj)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = json.loads(self.rfile.read(length) or b"null")
        if self.path == "/script":
            with STATE.lock:
                for b in data:
                    STATE.script += [b] * int(b.get("repeat", 1))
        elif self.path == "/default":
            with STATE.lock:
                STATE.default = data
        elif self.path == "/reset":
            STATE.reset()
        else:
            self.reply({"error": "unknown"}, 404)
            return
        self.reply({"ok": True})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        pass  # clients that vanish mid-exchange are part of the tests

    def __init__(self, addr, handler, tls_context, record_mode="full"):
        self.address_family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
        self.tls_context = tls_context
        self.record_mode = record_mode
        self.sums = True
        super().__init__(addr, handler)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--cert-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".certs"))
    ap.add_argument("--cert-mode", choices=["normal", "nonames", "wrongname"], default="normal")
    ap.add_argument("--plain", action="store_true", help="serve plain HTTP instead of HTTPS")
    ap.add_argument("--record", choices=["full", "meta", "none"], default="full",
                    help="what is kept of each request (see above)")
    ap.add_argument("--max-records", type=int, default=None, help="keep only the latest N requests")
    ap.add_argument("--no-sums", action="store_true", help="do not decode submissions for /sums")
    args = ap.parse_args()
    STATE.configure(args.max_records)

    ctx = None
    cert = ""
    if not args.plain:
        cert, key = make_cert(args.cert_dir, args.cert_mode)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.set_alpn_protocols(["http/1.1"])

    server = Server((args.host, args.port), Handler, ctx, args.record)
    server.sums = not args.no_sums
    control = Server(("127.0.0.1", args.control_port), ControlHandler, None)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1], "control_port": control.server_address[1],
                      "cert": cert}), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
