"""Who may use the backend: the per-run secret, the Host header and the origin;
the folder picker's calls guarded like every other, the favicon asked without them."""

import socket
import sys
import tempfile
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


class FolderApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = Path(cls.tmp.name)
        cls.b = support.Backend(home=cls.root)
        cls.b.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()
        cls.tmp.cleanup()

    def test_lists_and_creates_for_the_page(self):
        status, places = self.b.api("POST", "/api/folders", {"path": None})
        self.assertEqual(status, 200)
        self.assertIn(str(self.root), [f["path"] for f in places["folders"]])
        status, data = self.b.api("POST", "/api/folders/new",
                                  {"parent": str(self.root), "name": "made"})
        self.assertEqual(status, 201)
        self.assertEqual((data["path"], data["target"]),
                         (str(self.root / "made"), str(self.root / "made")))
        status, data = self.b.api("POST", "/api/folders", {"path": str(self.root)})
        self.assertIn("made", [f["name"] for f in data["folders"]])
        for body in [{"parent": str(self.root), "name": "../out"},
                     {"parent": str(self.root), "name": {"x": 1}},
                     {"parent": "relative", "name": "x"}]:
            with self.subTest(body=body):
                status, data = self.b.api("POST", "/api/folders/new", body)
                self.assertEqual(status, 400)
                self.assertIn("error", data)
        self.assertEqual(support.paths(self.root), ["made"])

    def test_guarded_like_every_other_change(self):
        port = self.b.port
        target = {"parent": str(self.root), "name": "by-stranger"}
        for headers in [{},                                          # no secret
                        {"X-Quorvane-Token": self.b.token},           # no Origin
                        {"X-Quorvane-Token": self.b.token, "Origin": "http://evil.example"},
                        {"X-Quorvane-Token": self.b.token, "Origin": "http://127.0.0.1:%d" % port,
                         "Sec-Fetch-Site": "cross-site"}]:
            for path, body in [("/api/folders/new", target),
                               ("/api/folders", {"path": str(self.root)})]:
                with self.subTest(path=path, headers=headers):
                    status, data = self.b.request("POST", path, headers, body)
                    self.assertEqual(status, 403)
                    self.assertNotIn(str(self.root).encode(), data)
        self.assertFalse((self.root / "by-stranger").exists())

    def test_favicon_without_a_refusal_in_the_log(self):
        status, body = self.b.request("GET", "/favicon.ico")
        self.assertEqual((status, body), (204, b""))
        status, icon = self.b.request("GET", "/favicon.ico?token=" + self.b.token)
        self.assertEqual(status, 200)
        self.assertEqual(icon[:4], b"\0\0\1\0", "an .ico file")
        status, _ = self.b.request("GET", "/favicon.ico", host="evil.example:%d" % self.b.port)
        self.assertEqual(status, 403)
        # Only the request for another host was worth a line.
        self.b.wait_output("wrong Host")
        self.assertEqual(self.b.output().count("/favicon.ico"), 1, self.b.output())


if __name__ == "__main__":
    unittest.main()
