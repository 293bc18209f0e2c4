#!/usr/bin/env python3
"""A small HTTP proxy for tests: CONNECT tunnels and plain-HTTP forwarding, with
optional Basic proxy authorisation.

Start-up prints one JSON line on standard output: {"port": <port>}
Every request it receives (CONNECT or forwarded) is recorded; a request in
origin form for "/__log" answers the records as JSON.

Options:
  --user U --password P   require "Proxy-Authorization: Basic base64(U:P)" (407 otherwise)
  --refuse                answer every CONNECT with 403
"""
import argparse
import base64
import json
import select
import socket
import sys
import threading

LOG = []
LOCK = threading.Lock()


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
        if len(data) > 1 << 20:
            return None, b""
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = (lines[0].split(" ", 2) + ["", ""])[:3]
    headers = []
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers.append((k.strip(), v.strip()))
    return (method, target, version, headers), rest


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def pipe(a, b):
    socks = [a, b]
    try:
        while True:
            r, _, _ = select.select(socks, [], [], 60)
            if not r:
                return
            for s in r:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return


def send(sock, status, reason, extra=b"", body=b""):
    sock.sendall(f"HTTP/1.1 {status} {reason}\r\n".encode() + extra +
                 f"Content-Length: {len(body)}\r\n\r\n".encode() + body)


def serve(client, args):
    try:
        req, rest = read_head(client)
        if req is None:
            return
        method, target, _, headers = req
        if method != "CONNECT" and target == "/__log":
            with LOCK:
                body = json.dumps(LOG).encode()
            send(client, 200, "OK", b"Content-Type: application/json\r\n", body)
            return
        auth = header(headers, "Proxy-Authorization")
        with LOCK:
            LOG.append({"method": method, "target": target, "proxy_authorization": auth,
                        "headers": headers})
        if args.user is not None:
            want = "Basic " + base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
            if auth != want:
                send(client, 407, "Proxy Authentication Required",
                     b'Proxy-Authenticate: Basic realm="test"\r\n')
                return
        if method == "CONNECT":
            if args.refuse:
                send(client, 403, "Forbidden")
                return
            host, _, port = target.rpartition(":")
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
            except OSError:
                send(client, 502, "Bad Gateway")
                return
            upstream.settimeout(None)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            pipe(client, upstream)
            upstream.close()
            return
        # Plain HTTP: forward the absolute-form request, one per connection.
        if not target.startswith("http://"):
            send(client, 400, "Bad Request")
            return
        hostport, _, path = target[len("http://"):].partition("/")
        host, _, port = hostport.rpartition(":") if ":" in hostport else (hostport, "", "80")
        length = int(header(headers, "Content-Length") or 0)
        body = rest
        while len(body) < length:
            chunk = client.recv(65536)
            if not chunk:
                return
            body += chunk
        upstream = socket.create_connection((host, int(port)), timeout=30)
        lines = [f"{method} /{path} HTTP/1.1"]
        for k, v in headers:
            if k.lower() not in ("proxy-authorization", "proxy-connection", "connection"):
                lines.append(f"{k}: {v}")
        lines.append("Connection: close")
        upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            client.sendall(data)
        upstream.close()
    except OSError:
        pass
    finally:
        client.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--user")
    ap.add_argument("--password", default="")
    ap.add_argument("--refuse", action="store_true")
    args = ap.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, args.port))
    srv.listen(64)
    print(json.dumps({"port": srv.getsockname()[1]}), flush=True)
    while True:
        client, _ = srv.accept()
        threading.Thread(target=serve, args=(client, args), daemon=True).start()


if __name__ == "__main__":
    main()
