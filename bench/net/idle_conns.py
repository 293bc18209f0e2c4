#!/usr/bin/env python3
"""Opens N TLS connections (HTTP/1.1 by ALPN, one request each so they are
keep-alive idle), then prints the server's RSS. Usage: idle_conns.py HOST PORT N PID"""
import socket, ssl, sys, time, resource

host, port, n, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 100)), hard))
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["http/1.1"])
conns = []
req = f"GET /idle HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
for i in range(n):
    s = ctx.wrap_socket(socket.create_connection((host, port)), server_hostname=host)
    s.sendall(req)
    s.recv(4096)
    conns.append(s)
time.sleep(1)
rss = [l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")][0].split()[1]
print(f"proxy RSS with {len(conns)} idle TLS connections: {int(rss) / 1024:.1f} MiB")
for s in conns:
    s.close()
