#!/usr/bin/env python3
"""Regenerates the multipart bodies that real clients produce (curl -F and
Python's requests), used by multipart_test.cpp. Each fixture is NAME.body (the
raw request body) and NAME.ctype (the request's Content-Type).
Run from this folder: python3 make_fixtures.py (needs curl and requests)."""
import socket, subprocess, threading

def capture_curl(name, args):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port = srv.getsockname()[1]
    out = {}
    def serve():
        c, _ = srv.accept()
        data = b""
        while b"\r\n\r\n" not in data:
            data += c.recv(65536)
        head, body = data.split(b"\r\n\r\n", 1)
        headers = {}
        for line in head.split(b"\r\n")[1:]:
            k, v = line.split(b":", 1)
            headers[k.strip().lower()] = v.strip()
        n = int(headers[b"content-length"])
        while len(body) < n:
            body += c.recv(65536)
        out["ctype"] = headers[b"content-type"]
        out["body"] = body
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        c.close()
    t = threading.Thread(target=serve)
    t.start()
    subprocess.run(["curl", "-s", "-H", "Expect:", f"http://127.0.0.1:{port}/"] + args, check=True)
    t.join()
    write(name, out["ctype"], out["body"])

def write(name, ctype, body):
    open(name + ".ctype", "wb").write(ctype)
    open(name + ".body", "wb").write(body)

with open("upload.bin", "wb") as f:
    f.write(bytes(range(256)) * 4)

capture_curl("curl_form", ["-F", "metadata={\"server\":\"web1\",\"apps\":[\"k1\"]}",
                           "-F", "k1=H4sIAAAAAAAA/6pWKs7PS8/JTEpUsqpWKi1OLUpVslIqS8wpTgUA",
                           "-F", "empty=",
                           "-F", "file=@upload.bin;type=application/octet-stream",
                           "-F", "quote\"name=x"])
capture_curl("curl_mixed", ["-F", "a=1", "-F", "b=2", "-H", "Content-Type: multipart/mixed"])

import requests
req = requests.Request("POST", "http://127.0.0.1/",
                       data={"metadata": '{"server":"web2"}', "k2": "payload-2"},
                       files={"attachment": ("notes.txt", b"line1\r\nline2\r\n", "text/plain")}).prepare()
write("requests_form", req.headers["Content-Type"].encode(), req.body)
