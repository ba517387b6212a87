"""`make dist` of one commit, twice: in two checkouts at different paths
(one with spaces and letters beyond ASCII in it), seconds apart and in
different time zones, the unsigned exe, the payload manifest, the zip and
SHA256SUMS come out byte for byte the same. The commit is this checkout's
HEAD with its uncommitted changes to tracked files (`git stash create`)."""
import hashlib
import os
import shutil
import stat
import sys
import tempfile
import time
import unittest
import zipfile

from support import TOP, checked, dist_environment

MANIFEST = "QuorvaneInstaller/installer/payload-manifest.txt"
OUTPUTS = ("QuorvaneInstaller/QuorvaneInstaller.exe", MANIFEST, "QuorvaneInstaller.zip",
           "SHA256SUMS")
# Where each checkout lies below the scratch folder, and its time zone; the
# second's path has spaces and letters beyond ASCII, as a user's may.
CHECKOUTS = (("a", "UTC"), (os.path.join("second", "My Projects ü é", "checkout at a longer path"),
                            "Pacific/Auckland"))


def commit_of_the_work_tree():
    stash = checked(["git", "-C", TOP, "stash", "create"]).strip()
    return stash or checked(["git", "-C", TOP, "rev-parse", "HEAD"]).strip()


class ReproducibleDist(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(os.path.join(TOP, "build"), exist_ok=True)
        cls.scratch = tempfile.mkdtemp(prefix="reproducible-dist-", dir=os.path.join(TOP, "build"))
        cls.addClassCleanup(shutil.rmtree, cls.scratch)
        commit = commit_of_the_work_tree()
        cls.checkouts = []
        for number, (place, zone) in enumerate(CHECKOUTS):
            if number:
                time.sleep(2)  # past the zip format's two-second steps
            checkout = os.path.join(cls.scratch, place)
            checked(["git", "clone", "--quiet", "--shared", "--no-checkout", TOP, checkout])
            checked(["git", "-C", checkout, "checkout", "--quiet", "--detach", commit])
            environment = dist_environment(TZ=zone)
            for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL"):
                environment.pop(name, None)
            checked(["make", "-C", checkout, "dist", "WINDOWS_TARGET=QuorvaneInstaller"],
                    env=environment)
            cls.checkouts.append(checkout)

    def output(self, checkout, name):
        with open(os.path.join(checkout, "dist", name), "rb") as f:
            return f.read()

    def test_two_builds_give_the_same_release(self):
        first, second = self.checkouts
        for name in OUTPUTS:
            with self.subTest(name):
                one, other = self.output(first, name), self.output(second, name)
                differ = next((at for at, (a, b) in enumerate(zip(one, other)) if a != b),
                              None if len(one) == len(other) else min(len(one), len(other)))
                self.assertIsNone(differ, f"{name} of two builds of one commit differs"
                                          f" from byte 0x{differ or 0:x} on")

    def test_the_exe_holds_no_build_path(self):
        marker = os.path.basename(self.scratch)  # in every path of the build
        for checkout in self.checkouts:
            exe = self.output(checkout, OUTPUTS[0])
            for encoded in (marker.encode(), marker.encode("utf-16-le")):
                with self.subTest(checkout=checkout, text=encoded):
                    self.assertFalse(encoded in exe, f"{encoded} is in the exe")

    def test_sha256sums_checks_the_release(self):
        for checkout in self.checkouts:
            dist = os.path.join(checkout, "dist")
            listed = checked(["sha256sum", "--check", "SHA256SUMS"], cwd=dist)
            self.assertIn("QuorvaneInstaller.zip: OK", listed)
            self.assertIn("QuorvaneInstaller/QuorvaneInstaller.exe: OK", listed)
            self.assertIn(MANIFEST + ": OK", listed)

    def test_the_manifest_names_every_payload_file_with_its_size_and_hash(self):
        dist = os.path.join(self.checkouts[0], "dist")
        payload = os.path.join(dist, "QuorvaneInstaller", "installer", "payload")
        shipped = {}
        for root, _, files in os.walk(payload):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                rel = os.path.relpath(os.path.join(root, name), payload).replace(os.sep, "/")
                shipped[rel] = (len(data), hashlib.sha256(data).hexdigest())
        self.assertIn("bin/quorvane.exe", shipped)  # the built one, not only the tracked
        lines = self.output(self.checkouts[0], MANIFEST).decode("utf-8").split("\n")
        self.assertEqual(lines[0], "quorvane-payload-manifest 1")
        self.assertEqual(lines[-2:], ["end %d" % len(shipped), ""])
        listed = {}
        for line in lines[1:-2]:
            sha, size, rel = line.split(" ", 2)
            listed[rel] = (int(size), sha)
        self.assertEqual(listed, shipped)
        paths = [line.split(" ", 2)[2].encode() for line in lines[1:-2]]
        self.assertEqual(paths, sorted(paths))


    def test_the_shipped_backend_finds_its_payload_as_the_manifest_says(self):
        installer = os.path.join(self.checkouts[0], "dist", "QuorvaneInstaller", "installer")
        found = checked([sys.executable, "-B", "-c",
                         "import sys; sys.path.insert(0, sys.argv[1]);"
                         "from quorvane_backend.install import payload_check;"
                         "v = payload_check.check(); print(v.state, v.problem)", installer])
        self.assertEqual(found.strip(), "ok")

    def test_the_zip_holds_the_folder_dated_by_the_commit(self):
        checkout = self.checkouts[0]
        dist = os.path.join(checkout, "dist")
        epoch = int(checked(["git", "-C", checkout, "log", "-1", "--format=%ct"]))
        date = time.gmtime(epoch)[:6]
        date = date[:5] + (date[5] // 2 * 2,)  # zip times step by two seconds
        on_disk = {}
        for root, _, files in os.walk(os.path.join(dist, "QuorvaneInstaller")):
            for name in files:
                path = os.path.join(root, name)
                on_disk[os.path.relpath(path, dist)] = path
        with zipfile.ZipFile(os.path.join(dist, "QuorvaneInstaller.zip")) as archive:
            entries = [info for info in archive.infolist() if not info.is_dir()]
            self.assertEqual(sorted(info.filename for info in entries), sorted(on_disk))
            for info in entries:
                with self.subTest(info.filename), open(on_disk[info.filename], "rb") as f:
                    self.assertEqual(archive.read(info), f.read())
                    self.assertEqual(info.date_time, date)
                    mode = stat.S_IMODE(info.external_attr >> 16)
                    executable = os.stat(on_disk[info.filename]).st_mode & stat.S_IXUSR
                    self.assertEqual(mode, 0o755 if executable else 0o644)
            exe = archive.getinfo("QuorvaneInstaller/QuorvaneInstaller.exe")
            self.assertEqual(stat.S_IMODE(exe.external_attr >> 16), 0o755)


if __name__ == "__main__":
    unittest.main()
