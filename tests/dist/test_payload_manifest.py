"""The payload manifest's writer on small payloads of its own: what it lists,
and the payloads it refuses to describe rather than ship half-described."""
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

from support import TOP

TOOL = os.path.join(TOP, "tools", "payload_manifest.py")


def write(path, data=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class PayloadManifest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.payload = os.path.join(scratch.name, "payload")
        self.target = os.path.join(scratch.name, "manifest.txt")
        os.mkdir(self.payload)

    def run_tool(self):
        return subprocess.run([sys.executable, TOOL, self.payload, self.target],
                              capture_output=True, text=True)

    def test_lists_files_in_byte_order_with_size_and_hash(self):
        files = {"b.txt": b"bee\n", "B/z": b"", "a/\u00e9t\u00e9 1.txt": b"x" * 3000,
                 "a/deep/er/file": b"deep"}
        for rel, data in files.items():
            write(os.path.join(self.payload, *rel.split("/")), data)
        os.mkdir(os.path.join(self.payload, "empty"))  # no file, no line
        result = self.run_tool()
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.target, "rb") as f:
            text = f.read().decode("utf-8")
        order = sorted(files, key=lambda rel: rel.encode())
        expected = ["quorvane-payload-manifest 1"]
        expected += ["%s %d %s" % (hashlib.sha256(files[rel]).hexdigest(), len(files[rel]), rel)
                     for rel in order]
        expected += ["end 4", ""]
        self.assertEqual(text.split("\n"), expected)

    def test_refuses_what_a_payload_cannot_hold(self):
        def link(payload):
            write(os.path.join(payload, "real.txt"))
            os.symlink("real.txt", os.path.join(payload, "link.txt"))

        def linked_folder(payload):
            os.mkdir(os.path.join(payload, "real"))
            os.symlink("real", os.path.join(payload, "linked"))

        def fifo(payload):
            os.mkfifo(os.path.join(payload, "pipe"))

        def newline(payload):
            write(os.path.join(payload, "two\nlines.txt"))

        def backslash(payload):
            write(os.path.join(payload, "a\\b.txt"))

        for name, make in (("a link", link), ("a linked folder", linked_folder),
                           ("a FIFO", fifo), ("a newline in a name", newline),
                           ("a backslash in a name", backslash)):
            with self.subTest(name):
                for entry in os.listdir(self.payload):
                    path = os.path.join(self.payload, entry)
                    if os.path.isdir(path) and not os.path.islink(path):
                        os.rmdir(path)
                    else:
                        os.unlink(path)
                if os.path.exists(self.target):
                    os.unlink(self.target)
                make(self.payload)
                result = self.run_tool()
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(self.payload, result.stderr)
                self.assertFalse(os.path.exists(self.target))


if __name__ == "__main__":
    unittest.main()
