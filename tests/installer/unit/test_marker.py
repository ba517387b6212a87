"""The marker: any payload size, and forged entries that cost little."""

import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import support
from quorvane_backend import product
from quorvane_backend.ownership import marker

# A reinstall and a recovery over an earlier install whose marker lists one
# very deep path, in a process that may not grow past 512 MiB.
DEEP_ENTRY = r"""
import json, os, resource, sys, time
sys.path.insert(0, sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))
from quorvane_backend.install import install
from quorvane_backend.ownership import origin
from quorvane_backend.steps import recovery
dest = sys.argv[2]
started = time.monotonic()
install.Installer(sys.argv[3], dest).run()
print("install %.2f" % (time.monotonic() - started))
"""


class MarkerSizeTest(unittest.TestCase):
    def test_any_real_payload_is_listed_and_read_back(self):
        files = ["part%03d/sub folder/file %06d.txt" % (i % 500, i) for i in range(200000)]
        data = marker.content(files)
        self.assertFalse(b"\n" in data, "written compact")
        with tempfile.TemporaryDirectory() as tmp:
            Path(tmp, product.MARKER_FILE).write_bytes(data)
            started = time.monotonic()
            read = marker.read(tmp)
            self.assertLess(time.monotonic() - started, support.bound(5))
        self.assertEqual(read["files"], files)
        self.assertLess(len(data), marker.MAX_SIZE / 4, "room for longer names")

    def test_a_deep_forged_entry_costs_little(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            dest = root / "Quorvane"
            support.earlier_install(dest, {"README.txt": b"v1"}, {"mine.txt": b"mine"})
            (dest / product.MARKER_FILE).write_bytes(
                marker.content(["README.txt", "a/" * 60000 + "x"]))
            p = subprocess.run([sys.executable, "-c", DEEP_ENTRY, str(support.INSTALLER),
                                str(dest), str(support.PAYLOAD)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, timeout=support.RUN, text=True)
            self.assertEqual(p.returncode, 0, p.stdout)
            self.assertLess(float(p.stdout.split()[-1]), support.bound(5.0), p.stdout)
            self.assertEqual(support.contents(dest), dict(support.payload_files(support.PAYLOAD),
                                                  **{"mine.txt": b"mine"}))
            self.assertEqual(support.leftovers(root), [])





if __name__ == "__main__":
    unittest.main()


if __name__ == "__main__":
    unittest.main()
