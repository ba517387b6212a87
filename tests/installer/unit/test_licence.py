"""The licence text: read only from inside the payload, never through a link."""

import os
import tempfile
import unittest
from pathlib import Path

import support  # noqa: F401 (puts the backend on the path)
from quorvane_backend.web import licence


class LicenceTest(unittest.TestCase):
    def test_licence_only_from_inside_the_payload(self):
        with tempfile.TemporaryDirectory() as tmp:
            payload = Path(tmp, "payload")
            payload.mkdir()
            Path(tmp, "outside.txt").write_text("secret")
            (payload / "L.txt").write_bytes("\ufeffTerms\r\nline two".encode("utf-8"))
            self.assertEqual(licence.text(payload, "L.txt"), "Terms\nline two")
            for name in ["missing.txt", "../outside.txt", ""]:
                with self.subTest(name=name):
                    self.assertFalse(licence.present(payload, name))
                    self.assertIsNone(licence.text(payload, name))
            os.symlink(Path(tmp, "outside.txt"), payload / "link.txt")
            self.assertIsNone(licence.text(payload, "link.txt"))


if __name__ == "__main__":
    unittest.main()
