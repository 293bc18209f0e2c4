#!/usr/bin/env python3
"""The backend simulator's sums of monitoring submissions and its record modes,
against the simulator started as a child process on 127.0.0.1."""
import base64
import gzip
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import unittest

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "backend_sim", "backend_sim.py")
PATH = "/api/performance/proxy"


def field(key, services):
    """An application field as the proxy submits it."""
    doc = {key: {"services": services, "errors": {}, "vars": {}, "Deprecations": {}}}
    return base64.b64encode(gzip.compress(json.dumps(doc).encode())).decode()


def service(requests, rtx):
    return {"id": "x", "requests": requests, "rtx": rtx, "operations": {}}


def form(metadata, fields, boundary="b0undary1234"):
    parts = [("metadata", json.dumps(metadata))] + list(fields)
    body = b""
    for name, value in parts:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n").encode()
        body += value.encode() + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", body


class Sim:
    def __init__(self, *args):
        self.dir = tempfile.TemporaryDirectory()
        self.proc = subprocess.Popen([sys.executable, SIM, "--cert-dir", self.dir.name, *args],
                                     stdout=subprocess.PIPE)
        info = json.loads(self.proc.stdout.readline())
        self.port, self.control = info["port"], info["control_port"]
        self.tls = ssl.create_default_context(cafile=info["cert"])

    def close(self):
        self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.dir.cleanup()

    def post(self, path, content_type, body):
        """(status, answer); status None when the connection failed."""
        c = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=10)
        try:
            c.request("POST", path, body=body, headers={"Content-Type": content_type})
            r = c.getresponse()
            return r.status, r.read()
        except (ConnectionError, http.client.HTTPException, OSError):
            return None, b""
        finally:
            c.close()

    def submit(self, metadata, fields):
        return self.post(PATH, *form(metadata, fields))

    def control_call(self, method, path, obj=None):
        c = http.client.HTTPConnection("127.0.0.1", self.control, timeout=10)
        try:
            c.request(method, path, body=None if obj is None else json.dumps(obj))
            return json.loads(c.getresponse().read())
        finally:
            c.close()


class SumsTest(unittest.TestCase):
    def setUp(self):
        self.sim = Sim("--record", "meta")
        self.addCleanup(self.sim.close)

    def test_sums_per_application_and_environment(self):
        status, answer = self.sim.submit({"env": "production", "upstream_servers": {"web1": {}}},
                                         [("k1", field("k1", {"__default": service(5, 0), "web": service(10, 1)}))])
        self.assertEqual(status, 200)
        # The configuration answer is still made from the metadata.
        self.assertEqual(json.loads(answer)["web1"]["submit_interval"], 60)
        self.sim.submit({"env": "production"},
                        [("k1", field("k1", {"__default": service(7, 2)})), ("k2", field("k2", None))])
        # No "env" is the empty environment.
        self.sim.submit({"server": "p"}, [("k2", field("k2", {"web": service(3, 0)}))])
        # Other paths carry no monitoring data.
        self.sim.post("/api/profile/create/multipart",
                      *form({"env": "production"}, [("k1", field("k1", {"web": service(100, 100)}))]))
        sums = self.sim.control_call("GET", "/sums")
        self.assertEqual(sums["received"], {
            "k1": {"production": {"submissions": 2, "requests": 22, "rtx": 3}},
            "k2": {"production": {"submissions": 1, "requests": 0, "rtx": 0},
                   "": {"submissions": 1, "requests": 3, "rtx": 0}},
        })
        self.assertEqual(sums["refused"], {})
        self.assertEqual(sums["undecodable"], 0)

        self.sim.control_call("POST", "/reset")
        self.assertEqual(self.sim.control_call("GET", "/sums"),
                         {"received": {}, "refused": {}, "undecodable": 0, "errors": []})

    def test_failed_answers_and_undecodable_fields(self):
        self.sim.control_call("POST", "/script", [
            {"path": PATH, "status": 500}, {"path": PATH, "action": "reset"},
            {"path": PATH, "action": "close"}, {"path": PATH, "status": 413}])
        fields = [("k1", field("k1", {"web": service(4, 1)}))]
        statuses = [self.sim.submit({"env": "e"}, fields)[0] for _ in range(5)]
        self.assertEqual(statuses, [500, None, None, 413, 200])

        bad = [
            ("k2", "not base64!"),
            ("k3", base64.b64encode(b"not gzip").decode()),
            ("k4", base64.b64encode(gzip.compress(b"{not json")).decode()),
            ("k5", field("other-key", {"web": service(1, 1)})),  # no aggregate under its own name
            ("k1", field("k1", {"web": service(6, 0)})),
        ]
        self.assertEqual(self.sim.submit({"env": "e"}, bad)[0], 200)
        sums = self.sim.control_call("GET", "/sums")
        self.assertEqual(sums["received"], {"k1": {"e": {"submissions": 2, "requests": 10, "rtx": 1}}})
        self.assertEqual(sums["refused"], {"k1": {"e": {"submissions": 4, "requests": 16, "rtx": 4}}})
        self.assertEqual(sums["undecodable"], 4)
        self.assertEqual(sorted(e.split(":")[0] for e in sums["errors"]), ["k2", "k3", "k4", "k5"])


class RecordModesTest(unittest.TestCase):
    def run_mode(self, *args):
        sim = Sim(*args)
        self.addCleanup(sim.close)
        for i in range(3):
            sim.submit({"env": "e", "n": i}, [("k1", field("k1", {"web": service(1, 0)}))])
        return sim, sim.control_call("GET", "/requests"), sim.control_call("GET", "/stats")

    def test_modes(self):
        _, full, _ = self.run_mode()
        self.assertEqual(len(full), 3)
        self.assertIn("body", full[0])
        self.assertEqual([f["name"] for f in full[0]["multipart"]], ["metadata", "k1"])
        self.assertIn('"services"', full[0]["multipart"][1]["decoded"])

        _, meta, _ = self.run_mode("--record", "meta")
        self.assertEqual(len(meta), 3)
        self.assertNotIn("body", meta[0])
        self.assertEqual([f["name"] for f in meta[0]["multipart"]], ["metadata", "k1"])
        self.assertEqual(meta[0]["multipart"][1]["size"], len(field("k1", {"web": service(1, 0)})))
        self.assertEqual(meta[0]["body_len"], len(form({"env": "e", "n": 0},
                                                       [("k1", field("k1", {"web": service(1, 0)}))])[1]))

        sim, none, stats = self.run_mode("--record", "none")
        self.assertEqual(none, [])
        self.assertEqual(stats["requests"], 3)
        self.assertEqual(sim.control_call("GET", "/sums")["received"]["k1"]["e"]["submissions"], 3)

        sim, _, stats = self.run_mode("--record", "none", "--no-sums")
        self.assertEqual(stats["requests"], 3)
        self.assertEqual(sim.control_call("GET", "/sums")["received"], {})

        _, latest, stats = self.run_mode("--max-records", "2")
        self.assertEqual(stats["requests"], 3)
        self.assertEqual([json.loads(r["multipart"][0]["raw"])["n"] for r in latest], [1, 2])


if __name__ == "__main__":
    unittest.main()
