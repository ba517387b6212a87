"""The copy into the staging folder: content, modes, the ways of moving data,
Cancel inside a large file, and links put in its way."""

import errno
import itertools
import os
import shutil
import stat
import threading
import unittest
from pathlib import Path
from unittest import mock

import support
from quorvane_backend.fs import copying, transfer
from quorvane_backend.install import install

# Small chunks, so a file of a few hundred KiB is a large file.
CHUNK = 64 * 1024


def tree_modes(folder):
    folder = Path(folder)
    return {rel: stat.S_IMODE(p.lstat().st_mode) for p in folder.rglob("*")
            for rel in [p.relative_to(folder).as_posix()]
            if rel != "Uninstall" and not rel.startswith(support.UNINSTALLER_PREFIX)}


class CopyTest(unittest.TestCase):
    def setUp(self):
        self.root = support.scratch(self)
        self.payload = self.root / "payload"
        self.big = os.urandom(5 * CHUNK + 123)
        self.files = {
            "README.txt": (b"read me", 0o644),
            "empty.txt": (b"", 0o600),
            "bin/tool": (b"#!/bin/sh\necho hi\n", 0o755),
            "bin/owner-only": (b"#!/bin/sh\n", 0o700),
            "data/deep/er/big.bin": (self.big, 0o444),
            "data/small.bin": (b"x" * 100, 0o640),
        }
        support.write_payload(self.payload, self.files)
        self.dest = self.root / "apps" / "Quorvane"
        patcher = mock.patch.object(copying, "CHUNK", CHUNK)
        patcher.start()
        self.addCleanup(patcher.stop)

    def install(self, **kwargs):
        return install.Installer(self.payload, str(self.dest), **kwargs).run()

    def test_content_and_modes_are_those_of_an_ordinary_copy(self):
        # Folders 0777 and files 0666 less the umask; programs keep their x bits.
        staging_modes = []

        def on_progress(fraction, name):
            for staging in self.dest.parent.glob(".Quorvane.staging-*"):
                staging_modes.append(stat.S_IMODE(staging.stat().st_mode))
        for umask in (0o022, 0o027, 0o077, 0o002):
            with self.subTest(umask=oct(umask)):
                old = os.umask(umask)
                try:
                    self.install(on_progress=on_progress)
                finally:
                    os.umask(old)
                self.assertEqual(set(staging_modes), {0o700}, "private while it is filled")
                self.assertEqual(support.payload_files(self.dest).keys() - {".quorvane-install.json"},
                                 self.files.keys())
                for rel, (data, _) in self.files.items():
                    self.assertEqual((self.dest / rel).read_bytes(), data, rel)
                expected = {rel: (0o666 | (mode & 0o111)) & ~umask
                            for rel, (_, mode) in self.files.items()}
                expected.update({folder: 0o777 & ~umask for folder in
                                 ("bin", "data", "data/deep", "data/deep/er")})
                expected[".quorvane-install.json"] = 0o666 & ~umask
                self.assertEqual(tree_modes(self.dest), expected)
                self.assertEqual(stat.S_IMODE(self.dest.stat().st_mode), 0o777 & ~umask,
                                 "the installed folder itself")
                shutil.rmtree(self.dest)

    def test_every_way_of_moving_data_copies_the_same(self):
        calls = []

        def unsupported(src, dst, count):
            calls.append(count)
            raise OSError(errno.EXDEV, "Invalid cross-device link")
        ways = [("in the kernel", [transfer._in_kernel], True),
                ("sendfile", [transfer._send], True),
                ("buffered", [transfer._buffered], True),
                ("falls back once", [unsupported, transfer._buffered], True),
                # As on Windows, where folders have no handles to make entries in.
                ("folders by path", [transfer._buffered], False)]
        for name, chosen, by_handle in ways:
            with self.subTest(way=name), mock.patch.object(transfer, "_ways", list(chosen)), \
                    mock.patch.object(copying, "_BY_HANDLE", by_handle):
                self.install()
                for rel, (data, _) in self.files.items():
                    self.assertEqual((self.dest / rel).read_bytes(), data, rel)
                shutil.rmtree(self.dest)
        self.assertEqual(len(calls), 1, "a way that cannot copy is tried only once")

    def test_cancel_inside_a_large_file_stops_there_and_leaves_nothing(self):
        cancel = threading.Event()
        written = []

        def is_big(path):
            return os.path.basename(path) == "big.bin"

        def counting(path, **kwargs):
            real = transfer.create(path, **kwargs)
            real_copy = real.copy_from

            def copy_from(src, count):
                n = real_copy(src, count)
                written.append((path, n))
                return n
            real.copy_from = copy_from
            return real

        def on_progress(fraction, name):
            if name.endswith("big.bin") and any(is_big(p) for p, _ in written):
                cancel.set()
        with self.assertRaises(install.Cancelled):
            install.Installer(self.payload, str(self.dest), cancel=cancel,
                              on_progress=on_progress, open_target=counting).run()
        big = sum(n for p, n in written if is_big(p))
        self.assertEqual(big, CHUNK, "stopped after the chunk in which Cancel came")
        self.assertFalse((self.root / "apps").exists(), "nothing is left")

    def test_nothing_is_written_through_a_link_or_into_another_programs_entry_in_staging(self):
        outside = self.root / "outside"

        def plant(make):
            planted = []

            def on_progress(fraction, name):
                if not planted:  # at the first file: staging is empty still
                    staging, = self.dest.parent.glob(".Quorvane.staging-*")
                    planted.append(make(staging))
            return on_progress
        cases = {
            "folder link": lambda s: (s / "data").symlink_to(outside, target_is_directory=True),
            "file link": lambda s: (s / "empty.txt").symlink_to(outside / "kept.txt"),
            "dangling link": lambda s: (s / "empty.txt").symlink_to(outside / "nothing"),
            "deeper folder link": lambda s: ((s / "data").mkdir(),
                                             (s / "data" / "deep").symlink_to(outside)),
            # Created exclusively: a plain file at one of our names is not written into.
            "plain file": lambda s: (s / "empty.txt").write_bytes(b"another program's"),
            "folder": lambda s: (s / "data").mkdir(),
        }
        # By folder handle, and by path as where the system has no handles (Windows).
        for (name, make), by_handle in itertools.product(cases.items(), (True, False)):
            with self.subTest(case=name, by_handle=by_handle), \
                    mock.patch.object(copying, "_BY_HANDLE", by_handle and copying._BY_HANDLE):
                shutil.rmtree(outside, ignore_errors=True)
                outside.mkdir()
                (outside / "kept.txt").write_bytes(b"the user's")
                with self.assertRaises(install.InstallError) as cm:
                    self.install(on_progress=plant(make))
                self.assertEqual(sorted(os.listdir(outside)), ["kept.txt"])
                self.assertEqual((outside / "kept.txt").read_bytes(), b"the user's")
                self.assertIn("Another program changed the folder", str(cm.exception))
                self.assertIn(str(self.dest), str(cm.exception))
                self.assertFalse((self.root / "apps").exists(), "nothing is left")





if __name__ == "__main__":
    unittest.main()


if __name__ == "__main__":
    unittest.main()
