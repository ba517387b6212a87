"""Who may use the backend: the per-run secret, the Host header and the origin."""

import http.client
import json
import socket
import sys
import tempfile
import time
import unittest
from pathlib import Path

import support
from quorvane_backend import product


class GuardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = support.Backend()
        cls.b.wait_ready()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.port = self.b.port
        self.origin = "http://127.0.0.1:%d" % self.port
        self.good = {"X-Quorvane-Token": self.b.token}

    def test_every_request_needs_the_secret(self):
        token = self.b.token
        paths = ["/", "/style.css", "/app.js", "/api/info", "/api/events", "/api/licence",
                 "/nope"]
        for path in paths:
            for how, query, headers in [
                    ("none", "", {}),
                    ("wrong", "?token=" + "x" * len(token), {}),
                    ("prefix", "?token=" + token[:-1], {}),
                    ("wrong header", "", {"X-Quorvane-Token": token + "x"}),
                    ("empty", "?token=", {})]:
                with self.subTest(path=path, token=how):
                    status, body = self.b.request("GET", path + query, headers)
                    self.assertEqual(status, 403)
                    self.assertNotIn(b"Quorvane", body)

    def test_page_and_files_with_the_secret(self):
        status, page = self.b.request("GET", "/?token=" + self.b.token)
        self.assertEqual(status, 200)
        # The page names its own files with the secret, or they would be refused.
        self.assertIn(("app.js?token=%s" % self.b.token).encode(), page)
        self.assertNotIn(b"{{TOKEN}}", page)
        for path in ["/style.css", "/app.js"]:
            with self.subTest(path=path):
                status, _ = self.b.request("GET", path + "?token=" + self.b.token)
                self.assertEqual(status, 200)
        status, data = self.b.api("GET", "/api/info")
        self.assertEqual((status, data["product"]), (200, product.NAME))

    def test_files_outside_the_page_folder_are_not_served(self):
        # Files of the types the page uses, so only the folder check can refuse them.
        outside = Path(self.tmp.name) / "outside"
        outside.mkdir()
        for name in ("leak.js", "leak.css", "leak.html"):
            (outside / name).write_text("import secret from elsewhere")
        up = "/.." * 40  # more than enough to reach the root from the page folder
        served_types = [up + (outside / name).as_posix()
                        for name in ("leak.js", "leak.css", "leak.html")]
        for path in ["/../backend.py", "/%2e%2e/backend.py", "/../payload/README.txt",
                     "//etc/passwd", "/quorvane_backend/web/guard.py"] + served_types:
            with self.subTest(path=path):
                status, body = self.b.request("GET", path, self.good)
                self.assertEqual(status, 404)
                self.assertNotIn(b"import", body)

    def test_every_answer_tells_the_browser_to_keep_it_to_itself(self):
        # Not cached and never sent on as a referrer (the address holds the secret),
        # never framed, types never guessed, nothing but our own files run or load.
        token = "?token=" + self.b.token
        for method, path, headers, status in [
                ("GET", "/" + token, {}, 200),
                ("GET", "/app.js" + token, {}, 200),
                ("GET", "/api/info" + token, {}, 200),
                ("GET", "/missing.js" + token, {}, 404),
                ("GET", "/api/info", {}, 403),
                ("GET", "/favicon.ico", {}, 204),
                ("POST", "/api/none", dict(self.good, Origin=self.origin), 404)]:
            with self.subTest(method=method, path=path[:12]):
                got = {}
                answer, _ = self.b.request(method, path, headers, {} if method == "POST"
                                           else None, answer_headers=got)
                self.assertEqual(answer, status)
                self.assertEqual(got.get("Cache-Control"), "no-store")
                self.assertEqual(got.get("X-Content-Type-Options"), "nosniff")
                self.assertEqual(got.get("X-Frame-Options"), "DENY")
                self.assertEqual(got.get("Referrer-Policy"), "no-referrer")
                policy = [d.strip() for d in got.get("Content-Security-Policy", "").split(";")]
                for directive in ["default-src 'none'", "script-src 'self'",
                                  "connect-src 'self'", "frame-ancestors 'none'",
                                  "form-action 'none'", "base-uri 'none'"]:
                    self.assertIn(directive, policy)

    @unittest.skipUnless(sys.platform.startswith("linux"), "needs all of 127/8 on loopback")
    def test_only_the_loopback_address_answers(self):
        # Linux answers every 127.x address on loopback: a server listening on
        # all addresses would answer 127.0.0.2 too, and the network with it.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", self.port), timeout=support.EVENT).close()

    def test_host_must_be_our_loopback_address_and_port(self):
        for host in ["localhost:%d" % self.port, "127.0.0.1", "127.0.0.1:%d" % (self.port + 1),
                     "attacker.example:%d" % self.port, "[::1]:%d" % self.port,
                     "127.0.0.2:%d" % self.port, "127.0.0.1:%d.attacker.example" % self.port,
                     "", False]:
            with self.subTest(host=host):
                status, _ = self.b.request("GET", "/api/info", self.good, host=host)
                self.assertEqual(status, 403)

    def test_other_sites_cannot_read(self):
        for site in ["cross-site", "same-site"]:
            with self.subTest(site=site):
                status, _ = self.b.request("GET", "/api/info",
                                           dict(self.good, **{"Sec-Fetch-Site": site}))
                self.assertEqual(status, 403)

    def test_changes_only_from_our_own_origin(self):
        dest = Path(self.tmp.name) / "by-origin"
        refused = [
            {"Origin": "http://attacker.example"},
            {"Origin": "http://localhost:%d" % self.port},
            {"Origin": "http://127.0.0.1:%d" % (self.port + 1)},
            {"Origin": self.origin + "0"},  # another port that begins with ours
            {"Origin": "null"},
            {"Origin": self.origin, "Sec-Fetch-Site": "cross-site"},
            {"Sec-Fetch-Site": "same-site"},
            {},
        ]
        for extra in refused:
            with self.subTest(headers=extra):
                status, _ = self.b.request("POST", "/api/install", dict(self.good, **extra),
                                           {"destination": str(dest)})
                self.assertEqual(status, 403)
                self.assertFalse(dest.exists())
                self.assertEqual(self.b.api("GET", "/api/info")[1]["state"]["phase"], "idle")
        for method in ["PUT", "DELETE", "PATCH", "OPTIONS"]:
            with self.subTest(method=method):
                status, _ = self.b.request(method, "/api/install",
                                           dict(self.good, Origin=self.origin),
                                           {"destination": str(dest)})
                self.assertEqual(status, 403)
                self.assertFalse(dest.exists())
        # A POST without Origin that the browser marks as same-origin is ours.
        status, _ = self.b.request("POST", "/api/install",
                                   dict(self.good, **{"Sec-Fetch-Site": "same-origin"}),
                                   {"destination": str(dest)})
        self.assertEqual(status, 202)
        self.assertEqual(self.b.wait_phase(("done", "error"))["phase"], "done")
        self.assertTrue((dest / product.MARKER_FILE).is_file())

    def test_secret_is_only_in_the_ready_line(self):
        # Its own backend: the others' refusals may have used up the log's allowance.
        b = support.Backend()
        self.addCleanup(b.stop)
        b.wait_ready()
        b.request("GET", "/?token=" + b.token)
        b.request("GET", "/api/info?token=wrong")
        out = b.wait_output("Refused GET /api/info")
        self.assertEqual(out.count(b.token), 1, out)
        self.assertIn("Refused GET /api/info", out)


class InstallApiTest(unittest.TestCase):
    def setUp(self):
        self.b = support.Backend()
        self.addCleanup(self.b.stop)
        self.b.wait_ready()
        self.tmp = support.scratch(self)

    def test_install_then_refusals_answered_at_once(self):
        dest = self.tmp / "Quorvane"
        status, state = self.b.api("POST", "/api/install", {"destination": str(dest)})
        self.assertEqual((status, state["phase"]), (202, "running"))
        done = self.b.wait_phase(("done", "error"))
        self.assertEqual((done["phase"], done["percent"]), ("done", 100), done)
        installed = support.payload_files(dest)
        installed.pop(product.MARKER_FILE)
        self.assertEqual(installed, support.payload_files(support.PAYLOAD))

        (self.tmp / "other").mkdir()
        (self.tmp / "other" / "keep.txt").write_text("keep")
        for body, status_code, message in [
                ({"destination": str(self.tmp / "other")}, 400, "not empty"),
                ({"destination": "relative"}, 400, "full path"),
                ({}, 400, "Choose a destination"),
                ([1, 2], 400, "JSON object")]:
            with self.subTest(body=body):
                status, data = self.b.api("POST", "/api/install", body)
                self.assertEqual(status, status_code)
                self.assertIn(message, data["error"])
        self.assertEqual((self.tmp / "other" / "keep.txt").read_text(), "keep")
        status, _ = self.b.request("POST", "/api/install",
                                   {"X-Quorvane-Token": self.b.token,
                                    "Origin": "http://127.0.0.1:%d" % self.b.port,
                                    "Content-Type": "text/plain"})
        self.assertEqual(status, 415)

    def test_cancel_and_finish_while_running(self):
        b = support.Backend("--file-delay", "0.4")
        self.addCleanup(b.stop)
        b.wait_ready()
        dest = self.tmp / "slow"
        self.assertEqual(b.api("POST", "/api/install", {"destination": str(dest)})[0], 202)
        status, data = b.api("POST", "/api/install", {"destination": str(dest)})
        self.assertEqual(status, 409)
        status, data = b.api("POST", "/api/finish", {})
        self.assertEqual(status, 409, "Finish must wait for the install")
        self.assertEqual(b.api("POST", "/api/cancel", {})[0], 202)
        state = b.wait_phase(("cancelled", "done", "error"))
        self.assertEqual(state["phase"], "cancelled")
        self.assertIn("Nothing was changed", state["message"])
        self.assertEqual(list(self.tmp.iterdir()), [])
        # Finish now ends the backend.
        self.assertEqual(b.api("POST", "/api/finish", {})[0], 200)
        self.assertEqual(b.wait(), 0)

    def test_events_stream_reports_progress(self):
        b = support.Backend("--file-delay", "0.1")
        self.addCleanup(b.stop)
        b.wait_ready()
        conn = http.client.HTTPConnection("127.0.0.1", b.port, timeout=support.EVENT)
        self.addCleanup(conn.close)
        conn.request("GET", "/api/events", headers={"X-Quorvane-Token": b.token})
        res = conn.getresponse()
        self.assertEqual(res.status, 200)
        first = json.loads(res.readline())
        self.assertEqual(first["phase"], "idle")
        b.api("POST", "/api/install", {"destination": str(self.tmp / "streamed")})
        percents = []
        while True:
            msg = json.loads(res.readline())
            if msg.get("ping"):
                continue
            percents.append(msg["percent"])
            if msg["phase"] != "running":
                break
        self.assertEqual(msg["phase"], "done")
        self.assertEqual(percents, sorted(percents))
        self.assertGreater(len(set(percents)), 3, "progress should be live, not one jump")
        self.assertEqual(percents[-1], 100)


if __name__ == "__main__":
    unittest.main()
