"""The page's questions: each route answers, and bad input is refused with 400."""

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


if __name__ == "__main__":
    unittest.main()
