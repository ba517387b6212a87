"""The folder step's questions: where the files go, what is there, whether it fits,
and what would stop the install, asked before anything is written."""

import collections
import json
import os
import subprocess
import sys
import tempfile
import types
import unittest
import unittest.mock
from pathlib import Path

import support
from quorvane_backend import product
from quorvane_backend.install import install, survey

Usage = collections.namedtuple("Usage", "total used free")


def write_marker(folder, version):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / product.MARKER_FILE).write_text(json.dumps(
        {"product": product.PRODUCT_ID, "version": version, "files": []}))


class FiguresTest(unittest.TestCase):
    def test_sizes_read_as_windows_shows_them(self):
        # The documented examples of the shell's own size text, and the edges.
        for size, text in [(0, "0 bytes"), (1, "1 byte"), (532, "532 bytes"),
                           (1023, "1023 bytes"), (1024, "1.00 KB"), (1340, "1.30 KB"),
                           (23506, "22.9 KB"), (2400016, "2.28 MB"),
                           (2400000000, "2.23 GB"), (1023 * 1024, "0.99 MB"),
                           (5 * 1024 ** 5, "5.00 PB")]:
            with self.subTest(size=size):
                self.assertEqual(survey.format_size(size), text)

    def test_versions_compare_as_numbers(self):
        for installed, ours, relation in [("0.9", "1.0.0", "update"), ("1.0", "1.0.0", "same"),
                                          ("1.10.0", "1.9.0", "older"), ("2", "1.0.0", "older"),
                                          ("1.0-beta", "1.0.0", "unknown"), (None, "1.0", "unknown"),
                                          ("", "1.0", "unknown")]:
            with self.subTest(installed=installed, ours=ours):
                self.assertEqual(survey.relation(installed, ours), relation)

    def test_space_needed_counts_whole_clusters(self):
        with tempfile.TemporaryDirectory() as tmp:
            (Path(tmp) / "a").write_bytes(b"x")
            (Path(tmp) / "b").write_bytes(b"x" * 4097)
            # a: one cluster, b: two, the marker: one.
            self.assertEqual(survey.payload_size(tmp), 4 * survey.CLUSTER)


class SurveyTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", str(self.tmp)]))

    def ask(self, text, **kw):
        return survey.survey(str(text) if text is not None else None, **kw)

    def test_where_the_files_go(self):
        foreign = self.tmp / "foreign"
        foreign.mkdir()
        (foreign / "mine.txt").write_text("mine")
        taken = self.tmp / "taken"
        (taken / product.NAME).mkdir(parents=True)
        (taken / "x").write_text("x")
        (taken / product.NAME / "y").write_text("y")
        ours = self.tmp / "ours"
        write_marker(ours, product.VERSION)
        empty = self.tmp / "empty"
        empty.mkdir()
        for name, typed, dest, moved in [
                ("new folder", self.tmp / "new" / "Q", self.tmp / "new" / "Q", False),
                ("empty folder", empty, empty, False),
                ("other files", foreign, foreign / product.NAME, True),
                ("earlier install", ours, ours, False)]:
            with self.subTest(name):
                a = self.ask(typed)
                self.assertIsNone(a["problem"], a)
                self.assertEqual((a["destination"], a["moved"]), (str(dest), moved))
        # Its own folder inside is taken by other files too: say which one.
        a = self.ask(taken)
        self.assertIn(str(taken / product.NAME), a["problem"])
        self.assertIn("not empty", a["problem"])
        self.assertEqual(list(foreign.iterdir()), [foreign / "mine.txt"])

    def test_problems_found_before_install_in_plain_words(self):
        letter = self.tmp / "letter.txt"
        letter.write_text("x")
        cases = [
            # typed, words the problem must hold, a detail from the system?
            (letter / "Quorvane", [str(letter), "is a file", "Choose another folder"], False),
            (letter / "a" / "b", [str(letter), "is a file"], False),
            ("/proc/quorvane-x", ["/proc/quorvane-x", "does not allow new folders in /proc",
                                  "Choose a folder"], True),
            ("relative/path", ["full path"], False),
            ("", ["Choose a destination folder"], False),
            (self.tmp / ("n" * 300) / "Q", ["too long", "shorter"], True),
        ]
        for typed, words, detail in cases:
            with self.subTest(typed=str(typed)[:60]):
                a = self.ask(typed)
                self.assertIsNotNone(a["problem"], a)
                for w in words:
                    self.assertIn(w, a["problem"])
                self.assertNotIn("Errno", a["problem"])
                self.assertEqual(a["detail"] is not None, detail, a)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["letter.txt"], "the checks wrote")

    def test_windows_names_that_cannot_exist(self):
        a = self.ask(self.tmp / "bad?name" / "Q", platform="win32")
        self.assertIn("bad?name", a["problem"])
        self.assertIsNone(self.ask(self.tmp / "bad?name" / "Q", platform="linux")["problem"])

    def test_not_enough_space_names_both_figures(self):
        def full(path):
            return Usage(10 ** 9, 10 ** 9 - 5000, 5000)
        a = self.ask(self.tmp / "Q", disk_usage=full)
        self.assertEqual((a["free"], a["freeText"]), (5000, "4.88 KB"))
        self.assertIn("not enough free space", a["problem"])
        self.assertIn(a["neededText"], a["problem"])
        self.assertIn("4.88 KB are free", a["problem"])
        roomy = self.ask(self.tmp / "Q", disk_usage=lambda p: Usage(0, 0, 10 ** 12))
        self.assertEqual((roomy["problem"], roomy["freeText"]), (None, "931 GB"))
        # The drive is asked about the folder that exists, not the one to be made.
        asked = []
        self.ask(self.tmp / "a" / "b", disk_usage=lambda p: asked.append(p) or Usage(0, 0, 10 ** 9))
        self.assertEqual(asked, [str(self.tmp)])

    def test_earlier_install_is_named_with_what_will_happen(self):
        for version, kind, words, confirm in [
                ("0.9.1", "update", ["0.9.1 is installed", "updated to " + product.VERSION], False),
                (product.VERSION, "same", ["already installed", "installed again"], False),
                ("99.0", "older", ["newer version", "99.0", "asked first"], True),
                (["not", "text"], "unknown", ["not known"], False)]:
            with self.subTest(kind):
                folder = self.tmp / kind
                write_marker(folder, version)
                a = self.ask(folder)
                self.assertIsNone(a["problem"])
                self.assertEqual(a["earlier"]["relation"], kind)
                for w in words:
                    self.assertIn(w, a["earlier"]["text"])
                self.assertEqual(a["confirm"] is not None, confirm)
                if confirm:
                    with self.assertRaises(install.InstallError):
                        survey.for_install(str(folder))
                    self.assertEqual(survey.for_install(str(folder), replace_newer=True)[0],
                                     folder)

    def test_install_takes_the_folder_exactly_as_named(self):
        foreign = self.tmp / "foreign"
        foreign.mkdir()
        (foreign / "mine.txt").write_text("mine")
        with self.assertRaisesRegex(install.InstallError, "not empty"):
            survey.for_install(str(foreign))
        with self.assertRaisesRegex(install.InstallError, "is a file"):
            (self.tmp / "f").write_text("x")
            survey.for_install(str(self.tmp / "f" / "Q"))

    def test_where_only_tries_nothing(self):
        empty = self.tmp / "empty"
        empty.mkdir()
        seen = []
        a = self.ask(empty, where_only=True, disk_usage=lambda p: seen.append(p))
        self.assertEqual((a["destination"], a["problem"], a["free"]), (str(empty), None, None))
        self.assertEqual(seen, [])

    def test_malformed_requests(self):
        for bad in [5, ["/tmp"], {"a": 1}, "/" + "x" * 5000]:
            with self.subTest(bad=str(bad)[:20]), self.assertRaises(survey.SurveyError):
                survey.survey(bad)


class TrialTest(unittest.TestCase):
    def test_the_trial_on_a_kernel_file_system_leaves_nothing(self):
        # Where the modes say nothing (and on Windows) the survey makes a folder of ours
        # to see whether it may: it goes again at once.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        base = Path(tmp.name)
        real = os.statvfs

        def kernel(path):
            found = real(path)
            return types.SimpleNamespace(**dict({k: getattr(found, k) for k in dir(found)
                                                 if k.startswith("f_")}, f_blocks=0))
        with unittest.mock.patch.object(survey.os, "statvfs", kernel):
            answer = survey.survey(str(base / "Quorvane"))
        self.assertIsNone(answer["problem"], answer)
        self.assertEqual(os.listdir(base), [])


class RealDriveTest(unittest.TestCase):
    """A full drive and a read-only one, for real: a small tmpfs mounted in a
    private mount namespace of the test's own, so nothing outside sees it.
    Needs root (as the test machine runs); skipped elsewhere."""
    SCRIPT = ("import json, sys; sys.path.insert(0, sys.argv[1]); "
              "from quorvane_backend.install import survey; "
              "print(json.dumps(survey.survey(sys.argv[2])))")

    def on_drive(self, options, prepare=""):
        with tempfile.TemporaryDirectory() as mount:
            p = subprocess.run(
                ["unshare", "-m", "sh", "-c",
                 'mount -t tmpfs -o "$1" tmpfs "$2" || exit 99; ' + prepare +
                 ' shift 2; exec "$@"', "sh", options, mount, sys.executable, "-c",
                 self.SCRIPT, str(support.INSTALLER), os.path.join(mount, "Quorvane")],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=support.RUN)
            if p.returncode == 99 or b"Operation not permitted" in p.stderr:
                self.skipTest("cannot mount a private drive here (needs root)")
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(os.listdir(mount), [], "the check wrote on the real folder")
            return mount, json.loads(p.stdout)

    def test_a_full_drive_is_refused_with_both_figures(self):
        # The drive holds 8 KiB; the payload needs more.
        mount, a = self.on_drive("size=8k")
        self.assertIn("not enough free space", a["problem"])
        self.assertIn("needs %s, and %s are free" % (a["neededText"], a["freeText"]), a["problem"])
        self.assertLess(a["free"], a["needed"])

    def test_a_read_only_drive_is_refused_with_the_system_words_apart(self):
        mount, a = self.on_drive("ro,size=1m")
        self.assertIn("is on a drive that cannot be written to", a["problem"])
        self.assertIn("Choose a folder", a["problem"])
        self.assertIn("Read-only file system", a["detail"])





if __name__ == "__main__":
    unittest.main()


if __name__ == "__main__":
    unittest.main()
