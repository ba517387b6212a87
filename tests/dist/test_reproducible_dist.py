"""`make dist` of one commit, twice: the tested Windows build of this
checkout, and a clone built at a different path (with spaces and letters
beyond ASCII in it), later and in a different time zone; the unsigned exe,
the payload manifest, the zip and SHA256SUMS come out byte for byte the same.
The commit is this checkout's HEAD with its uncommitted changes to tracked
files (`git stash create`), as the tested build and its release have them."""
import hashlib
import os
import shutil
import stat
import sys
import tempfile
import time
import unittest
import zipfile

from support import BUILD, TOP, checked, dist_environment

MAKE_DIST = os.path.join(TOP, "tools", "make-dist")
MANIFEST = "QuorvaneInstaller/installer/payload-manifest.txt"
OUTPUTS = ("QuorvaneInstaller/QuorvaneInstaller.exe", MANIFEST, "QuorvaneInstaller.zip",
           "SHA256SUMS")
# Where the clone lies below the scratch folder: spaces and letters beyond
# ASCII, as a user's path may have.
CLONE = os.path.join("second", "My Projects ü é", "checkout at a longer path")
# The clone's time zone: the first of these whose offset is not this
# machine's, where the tested build was made.
ZONES = ("Pacific/Auckland", "America/Los_Angeles")


def commit_of_the_work_tree():
    stash = checked(["git", "-C", TOP, "stash", "create"]).strip()
    return stash or checked(["git", "-C", TOP, "rev-parse", "HEAD"]).strip()


def zone_other_than_here():
    here = checked(["date", "+%z"]).strip()
    for zone in ZONES:
        if checked(["date", "+%z"], env=dict(os.environ, TZ=zone)).strip() != here:
            return zone
    raise AssertionError(f"every one of {ZONES} has this machine's offset {here}")


class ReproducibleDist(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(os.path.join(TOP, "build"), exist_ok=True)
        cls.scratch = tempfile.mkdtemp(prefix="reproducible-dist-", dir=os.path.join(TOP, "build"))
        cls.addClassCleanup(shutil.rmtree, cls.scratch)
        commit = commit_of_the_work_tree()
        epoch = checked(["git", "-C", TOP, "log", "-1", "--format=%ct", commit]).strip()
        # The tested build's own release, in a folder of this test's: the
        # checkout's dist/ is read by other suites meanwhile. Its HEAD's time
        # is not the stash commit's, so it is given that one.
        tested = os.path.join(cls.scratch, "tested-dist")
        checked([MAKE_DIST, BUILD, tested],
                env=dist_environment(TZ="UTC", SOURCE_DATE_EPOCH=epoch))
        time.sleep(2)  # past the zip format's two-second steps
        clone = os.path.join(cls.scratch, CLONE)
        checked(["git", "clone", "--quiet", "--shared", "--no-checkout", TOP, clone])
        checked(["git", "-C", clone, "checkout", "--quiet", "--detach", commit])
        environment = dist_environment(TZ=zone_other_than_here())
        for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL"):
            environment.pop(name, None)
        checked(["make", "-C", clone, "dist", "WINDOWS_TARGET=QuorvaneInstaller"],
                env=environment)
        cls.clone = clone
        # Each release, with what of its build's paths must not show in its
        # exe: the scratch folder's name is in every path of the clone's.
        cls.releases = ((tested, (TOP, BUILD)),
                        (os.path.join(clone, "dist"), (os.path.basename(cls.scratch),)))

    def output(self, dist, name):
        with open(os.path.join(dist, name), "rb") as f:
            return f.read()

    def test_two_builds_give_the_same_release(self):
        (first, _), (second, _) = self.releases
        for name in OUTPUTS:
            with self.subTest(name):
                one, other = self.output(first, name), self.output(second, name)
                differ = next((at for at, (a, b) in enumerate(zip(one, other)) if a != b),
                              None if len(one) == len(other) else min(len(one), len(other)))
                self.assertIsNone(differ, f"{name} of two builds of one commit differs"
                                          f" from byte 0x{differ or 0:x} on")

    def test_the_exe_holds_no_build_path(self):
        for dist, paths in self.releases:
            exe = self.output(dist, OUTPUTS[0])
            for path in paths:
                for encoded in (path.encode(), path.encode("utf-16-le")):
                    with self.subTest(dist=dist, text=encoded):
                        self.assertFalse(encoded in exe, f"{encoded} is in the exe")

    def test_sha256sums_checks_the_release(self):
        for dist, _ in self.releases:
            listed = checked(["sha256sum", "--check", "SHA256SUMS"], cwd=dist)
            self.assertIn("QuorvaneInstaller.zip: OK", listed)
            self.assertIn("QuorvaneInstaller/QuorvaneInstaller.exe: OK", listed)
            self.assertIn(MANIFEST + ": OK", listed)

    def test_the_manifest_names_every_payload_file_with_its_size_and_hash(self):
        dist, _ = self.releases[0]
        payload = os.path.join(dist, "QuorvaneInstaller", "installer", "payload")
        shipped = {}
        for root, _, files in os.walk(payload):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                rel = os.path.relpath(os.path.join(root, name), payload).replace(os.sep, "/")
                shipped[rel] = (len(data), hashlib.sha256(data).hexdigest())
        self.assertIn("bin/quorvane.exe", shipped)  # the built one, not only the tracked
        lines = self.output(dist, MANIFEST).decode("utf-8").split("\n")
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
        installer = os.path.join(self.releases[0][0], "QuorvaneInstaller", "installer")
        found = checked([sys.executable, "-B", "-c",
                         "import sys; sys.path.insert(0, sys.argv[1]);"
                         "from quorvane_backend.install import payload_check;"
                         "v = payload_check.check(); print(v.state, v.problem)", installer])
        self.assertEqual(found.strip(), "ok")

    def test_the_zip_holds_the_folder_dated_by_the_commit(self):
        # The clone's release, which took the time from its commit itself.
        dist, checkout = self.releases[1][0], self.clone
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
