"""The payload's listing: its order, our marker's name, links and odd files."""

import os
import tempfile
import unittest
from pathlib import Path

import support
from quorvane_backend.install import install, payload


class ListingTest(unittest.TestCase):
    def test_order_marker_links_and_odd_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp, "payload")
            support.write_payload(folder, {"b/z.txt": (b"z", 0o644), "a.txt": (b"a", 0o644),
                                           "b/a/y.txt": (b"y", 0o644), "c.txt": (b"cc", 0o755),
                                           ".quorvane-install.json": (b"{}", 0o644),
                                           "b/.quorvane-install.json": (b"{}", 0o644)})
            (folder / "linked").symlink_to(folder / "b", target_is_directory=True)
            listed = payload.list_payload(folder)
            self.assertEqual([(e.rel, e.size) for e in listed],
                             [("a.txt", 1), ("c.txt", 2), ("b/.quorvane-install.json", 2),
                              ("b/z.txt", 1), ("b/a/y.txt", 1)])
            self.assertTrue(listed[1].mode & 0o100)
            os.mkfifo(folder / "b" / "pipe")
            with self.assertRaises(install.InstallError) as cm:
                payload.list_payload(folder)
            self.assertIn("not a regular file", cm.exception.detail)


if __name__ == "__main__":
    unittest.main()
