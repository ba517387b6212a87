"""The page's questions: each route answers, bad input is refused with 400, and an
install is started, refused, cancelled, finished and followed on the stream."""

import http.client
import json
import unittest

import support
from quorvane_backend import product


class SurveyApiTest(support.SharedBackend):
    def test_routes_answer_and_refuse_bad_input_with_400(self):
        status, a = self.b.api("POST", "/api/survey", {"destination": str(self.b.home / "Q")})
        self.assertEqual((status, a["destination"], a["problem"]), (200, str(self.b.home / "Q"), None))
        status, info = self.b.api("GET", "/api/info")
        self.assertTrue(info["licence"])
        self.assertTrue(info["canLaunch"])
        status, lic = self.b.api("GET", "/api/licence")
        self.assertEqual(status, 200)
        self.assertEqual(lic["text"], (support.PAYLOAD / product.LICENSE_FILE).read_text())
        for path, body in [("/api/survey", {"destination": 5}),
                           ("/api/survey", {"destination": "/tmp", "whereOnly": "yes"}),
                           ("/api/survey", {"destination": "/" + "x" * 5000}),
                           ("/api/install", {"destination": "/tmp/x", "replaceNewer": "yes"}),
                           ("/api/finish", {"launch": 1}),
                           ("/api/finish", {"openFolder": "true"})]:
            with self.subTest(path=path, body=str(body)[:40]):
                status, data = self.b.api("POST", path, body)
                self.assertEqual(status, 400)
                self.assertIsInstance(data["error"], str)
        # Asking needs our origin, as every change does.
        status, _ = self.b.request("POST", "/api/survey", {"X-Quorvane-Token": self.b.token},
                                   {"destination": "/tmp"})
        self.assertEqual(status, 403)
        self.assertEqual(self.b.api("GET", "/api/info")[1]["state"]["phase"], "idle")
        self.assertNotIn("Traceback", self.b.output())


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
