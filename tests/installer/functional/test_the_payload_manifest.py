"""The payload proves itself: an installer folder whose payload or manifest is
not as shipped installs nothing, and says so before anything is written."""

import hashlib
import json
import os
import subprocess
import sys
import unittest

import support

from quorvane_backend.install import install, payload_check

DAMAGED = "The installer's files are damaged or incomplete: "
AGAIN = "Download the installer again."


def _flip_last_byte(path):
    data = bytearray(path.read_bytes())
    data[-1] ^= 1
    path.write_bytes(bytes(data))


def _edit_manifest(folder):
    # A hash changed by hand: the manifest still parses, the file no longer matches.
    path = folder / payload_check.MANIFEST_NAME
    text = path.read_text()
    line = next(line for line in text.splitlines() if line.endswith(" README.txt"))
    other = ("0" if line[0] != "0" else "1") + line[1:]
    path.write_text(text.replace(line, other))


def _fifo_manifest(folder):
    (folder / payload_check.MANIFEST_NAME).unlink()
    os.mkfifo(folder / payload_check.MANIFEST_NAME)


def _folder_manifest(folder):
    (folder / payload_check.MANIFEST_NAME).unlink()
    (folder / payload_check.MANIFEST_NAME).mkdir()


def _link_manifest(folder):
    real = folder / "elsewhere.txt"
    os.rename(folder / payload_check.MANIFEST_NAME, real)
    os.symlink(real, folder / payload_check.MANIFEST_NAME)


def _cut_manifest(folder, keep):
    path = folder / payload_check.MANIFEST_NAME
    data = path.read_bytes()
    path.write_bytes(keep(data))


# (case, what it does to a shipped installer folder, what the refusal names)
DAMAGE = (
    ("a file truncated", lambda f: os.truncate(f / "payload/share/data.bin", 1 << 20),
     "payload/share/data.bin"),
    ("a file emptied", lambda f: os.truncate(f / "payload/README.txt", 0), "payload/README.txt"),
    ("a file replaced by one of its size", lambda f: _flip_last_byte(f / "payload/share/data.bin"),
     "payload/share/data.bin"),
    ("a file removed", lambda f: os.unlink(f / "payload/docs/guide.txt"), "payload/docs/guide.txt"),
    ("a file added", lambda f: (f / "payload/docs/extra.txt").write_text("x"),
     "payload/docs/extra.txt"),
    ("the manifest edited", _edit_manifest, "payload/README.txt"),
    ("the manifest cut inside a line", lambda f: _cut_manifest(f, lambda d: d[:len(d) // 2]),
     payload_check.MANIFEST_NAME),
    ("the manifest cut after a line",
     lambda f: _cut_manifest(f, lambda d: d[:d.index(b"\n", len(d) // 2) + 1]),
     payload_check.MANIFEST_NAME),
    ("the manifest with a line taken out",
     lambda f: _cut_manifest(f, lambda d: d.replace(d.split(b"\n")[2] + b"\n", b"")),
     payload_check.MANIFEST_NAME),
    ("the manifest with a line twice",
     lambda f: _cut_manifest(f, lambda d: d.replace(b"\nend ", b"\n" + d.split(b"\n")[1]
                                                    + b"\nend ")),
     payload_check.MANIFEST_NAME),
    ("the manifest a FIFO", _fifo_manifest, payload_check.MANIFEST_NAME),
    ("the manifest a folder", _folder_manifest, payload_check.MANIFEST_NAME),
    ("the manifest a link", _link_manifest, payload_check.MANIFEST_NAME),
)


class PayloadCheckTest(unittest.TestCase):
    def setUp(self):
        self.tmp = support.scratch(self)
        self.home = self.tmp / "home"
        self.home.mkdir()
        self.record = self.home / ".local/state/quorvane-installer"

    def installer(self, name="installer"):
        return support.shipped_installer(self.tmp / name)

    def unattended(self, folder, dest):
        p = subprocess.run(
            [sys.executable, "-u", str(folder / "backend.py"), "--unattended",
             "--destination", str(dest)], env=support.launcher_env(self.home),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            cwd=str(self.tmp), timeout=support.RUN)
        return p.returncode, p.stdout.decode().splitlines()

    def test_an_intact_payload_installs_with_each_files_hash_in_the_marker(self):
        folder = self.installer()
        dest = self.tmp / "out" / "Quorvane"
        code, lines = self.unattended(folder, dest)
        self.assertEqual(code, 0, lines)
        self.assertFalse(any("not checked" in line for line in lines), lines)
        data = json.loads((dest / ".quorvane-install.json").read_text())
        hashes = dict(zip(data["files"], data["sha256"]))
        for rel in support.payload_files(folder / "payload"):
            with self.subTest(rel):
                want = hashlib.sha256((folder / "payload" / rel).read_bytes()).hexdigest()
                self.assertEqual(hashes[rel], want)

    def test_damage_is_refused_before_anything_is_written(self):
        for case, damage, named in DAMAGE:
            with self.subTest(case):
                folder = self.installer(case.replace(" ", "-"))
                damage(folder)
                parent = self.tmp / ("out-" + case.replace(" ", "-"))
                parent.mkdir()
                code, lines = self.unattended(folder, parent / "Quorvane")
                self.assertEqual(code, 2, lines)
                self.assertTrue(lines[-1].startswith("Refused: " + DAMAGED), lines)
                self.assertIn(named, lines[-1])
                self.assertTrue(lines[-1].endswith(AGAIN), lines)
                self.assertEqual(os.listdir(parent), [])
                self.assertFalse(self.record.exists())

    def test_the_page_says_so_on_welcome_and_install_is_refused(self):
        folder = self.installer()
        os.truncate(folder / "payload" / "README.txt", 3)
        backend = support.Backend("--port", "0", python=[str(folder / "backend.py")],
                                  home=self.home)
        self.addCleanup(backend.stop)
        backend.wait_ready()
        _, info = backend.api("GET", "/api/info")
        self.assertEqual(info["payload"]["state"], "damaged")
        self.assertIn("payload/README.txt", info["payload"]["message"])
        dest = self.tmp / "page" / "Quorvane"
        status, answer = backend.api("POST", "/api/install", {"destination": str(dest)})
        self.assertNotEqual(status, 202)
        self.assertIn(DAMAGED, answer.get("error", ""))
        self.assertFalse((self.tmp / "page").exists())

    def test_without_a_manifest_it_installs_and_says_it_was_not_checked(self):
        folder = self.installer()
        (folder / payload_check.MANIFEST_NAME).unlink()
        code, lines = self.unattended(folder, self.tmp / "out" / "Quorvane")
        self.assertEqual(code, 0, lines)
        self.assertTrue(any("were not checked" in line for line in lines), lines)
        backend = support.Backend("--port", "0", python=[str(folder / "backend.py")],
                                  home=self.home)
        self.addCleanup(backend.stop)
        backend.wait_ready()
        _, info = backend.api("GET", "/api/info")
        self.assertEqual(info["payload"]["state"], "unchecked")
        self.assertIn("not checked", info["payload"]["message"])

    def test_a_file_changed_after_the_check_is_refused_before_the_move_into_place(self):
        folder = self.installer()
        verdict = payload_check.check(folder / "payload")
        self.assertEqual(verdict.state, payload_check.OK)
        path = folder / "payload" / "share" / "data.bin"
        _flip_last_byte(path)  # same size: only the hash tells
        dest = self.tmp / "late" / "Quorvane"
        runner = install.Installer(folder / "payload", str(dest), verdict=verdict)
        with self.assertRaises(payload_check.Damaged) as caught:
            runner.run()
        self.assertIn("payload/share/data.bin", str(caught.exception))
        self.assertFalse(dest.parent.exists())  # the folders it made went too

    def test_a_file_touched_after_the_check_is_hashed_again_and_copied_whole(self):
        folder = self.installer()
        verdict = payload_check.check(folder / "payload")
        path = folder / "payload" / "share" / "data.bin"
        os.utime(path, ns=(0, 10**18))  # another time, the same bytes
        dest = self.tmp / "touched" / "Quorvane"
        install.Installer(folder / "payload", str(dest), verdict=verdict).run()
        self.assertEqual((dest / "share" / "data.bin").read_bytes(), path.read_bytes())


if __name__ == "__main__":
    unittest.main()
