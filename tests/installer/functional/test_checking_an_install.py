"""backend.py --verify, and "changed since install" as a hash comparison: an
installed copy tells the truth about itself, and a forged marker cannot
make the telling cost more than the marker's own size."""

import json
import os
import resource
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import support


def snapshot(folder):
    """Every entry below folder with what a write would change."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            found[path] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_ino)
    return found


def change_keeping_size_and_time(path):
    st = os.stat(path)
    data = bytearray(path.read_bytes())
    data[0] ^= 0x20
    path.write_bytes(bytes(data))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


class VerifyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.installer = support.shipped_installer(Path(tmp.name) / "installer")

    def setUp(self):
        self.tmp = support.scratch(self)
        self.home = self.tmp / "home"
        self.home.mkdir()
        self.dest = self.tmp / "apps" / "Quorvane"

    def backend(self, script, *args, limit=None):
        def prepare():
            os.close(0)
            if limit:
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        p = subprocess.run([sys.executable, "-u", str(script), *args],
                           env=support.launcher_env(self.home), preexec_fn=prepare,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           cwd=str(self.tmp), timeout=support.RUN)
        return p.returncode, p.stdout.decode().splitlines()

    def install(self):
        code, lines = self.backend(self.installer / "backend.py", "--unattended",
                                   "--destination", str(self.dest))
        self.assertEqual(code, 0, lines)
        (self.dest / "notes.txt").write_text("mine")
        (self.dest / "docs" / "mine.txt").write_text("mine too")
        (self.dest / "projects").mkdir()
        (self.dest / "projects" / "a.txt").write_text("inside my folder")
        (self.dest / "elsewhere").symlink_to(self.tmp)

    def verify(self, *args, **options):
        return self.backend(self.installer / "backend.py", "--verify", *args, **options)

    def test_intact_changed_and_missing_and_no_install(self):
        self.install()
        before = snapshot(self.tmp)
        code, lines = self.verify("--destination", str(self.dest))
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines[-2], "The user's own entries there: 2 files, 1 folders, 1 links.")
        self.assertTrue(lines[-1].startswith("Intact: "), lines)

        # Same size, same time: only the hash tells.
        change_keeping_size_and_time(self.dest / "share" / "data.bin")
        (self.dest / "docs" / "guide.txt").unlink()
        before = snapshot(self.tmp)
        code, lines = self.verify("--destination", str(self.dest))
        self.assertEqual(code, 1, lines)
        self.assertEqual([line for line in lines if line.startswith(("Changed:", "Missing:"))],
                         ["Changed: share/data.bin", "Missing: docs/guide.txt"])
        self.assertTrue(lines[-1].startswith("Differs: 2 files"), lines)
        self.assertEqual(snapshot(self.tmp), before, "--verify writes nothing")

        # The installed copy's own backend verifies its own folder.
        code, lines = self.backend(self.dest / "Uninstall" / "installer" / "backend.py", "--verify")
        self.assertEqual(code, 1, lines)
        self.assertIn("Changed: share/data.bin", lines)

        for where in (self.tmp / "nothing-here", self.dest / "projects", self.home):
            with self.subTest(where=where):
                code, lines = self.verify("--destination", str(where))
                self.assertEqual(code, 2, lines)
                self.assertTrue(lines[-1].startswith("No install: "), lines)
        self.assertEqual(snapshot(self.tmp), before, "--verify writes nothing")

    def test_the_uninstall_names_a_file_changed_with_its_size_and_time_restored(self):
        self.install()
        change_keeping_size_and_time(self.dest / "README.txt")
        code, lines = self.backend(self.dest / "Uninstall" / "installer" / "backend.py",
                                   "--unattended")
        self.assertEqual(code, 0, lines)
        changed = [line for line in lines if "changed since the install" in line]
        self.assertEqual(len(changed), 1, lines)
        self.assertTrue(changed[0].endswith(": README.txt."), changed)

    def test_the_update_names_a_file_changed_with_its_size_and_time_restored(self):
        self.install()
        change_keeping_size_and_time(self.dest / "docs" / "guide.txt")
        code, lines = self.backend(self.installer / "backend.py", "--unattended",
                                   "--destination", str(self.dest))
        self.assertEqual(code, 0, lines)
        replaced = [line for line in lines if "changed since the earlier install" in line]
        self.assertEqual(len(replaced), 1, lines)
        self.assertTrue(replaced[0].endswith(": docs/guide.txt."), replaced)
        self.assertEqual((self.dest / "notes.txt").read_text(), "mine")
        code, lines = self.verify("--destination", str(self.dest))
        self.assertEqual(code, 0, lines)  # the shipped file is back

    def test_a_forged_marker_costs_no_more_than_its_size(self):
        deep = "/".join(["a"] * 60000) + "/file"
        wide = ["x%d/" % n + "/".join(["d"] * 800) + "/f" for n in range(20000)]
        for case, files in (("a path 60,000 folders deep", [deep]),
                            ("20,000 distinct paths 800 folders deep", wide)):
            with self.subTest(case):
                folder = self.tmp / case.replace(" ", "-").replace(",", "")
                folder.mkdir()
                (folder / "a").mkdir()
                (folder / ".quorvane-install.json").write_text(json.dumps(
                    {"product": "quorvane", "version": "1.0.0", "files": files,
                     "sha256": ["0" * 64] * len(files)}))
                code, lines = self.verify("--destination", str(folder), limit=768 << 20)
                self.assertIn(code, (0, 1), lines)
                self.assertFalse(any("Error" in line for line in lines), lines)


if __name__ == "__main__":
    unittest.main()
