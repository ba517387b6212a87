"""`make dist` with a key: tools/make-dist signs the exe of a Windows build
with a throw-away certificate and timestamps it with a throw-away timestamp
authority, both made here, offline (the authority also as a server on
loopback, reached by URL)."""
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from support import BUILD, TOP, checked, dist_environment
from throwaway_keys import PASSWORD, Keys
from timestamp_server import TimestampServer

MAKE_DIST = os.path.join(TOP, "tools", "make-dist")
CHECK_EXE = os.path.join(TOP, "tests", "exe", "check_exe.py")


def verify(exe, root):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", root, "-TSA-CAfile", root,
                           "-in", exe], capture_output=True, text=True)


def verified(result):
    """Whether signature and timestamp both hold: osslsigncode's exit code
    alone passes an exe whose timestamp fails."""
    return (result.returncode == 0 and "Signature verification: ok" in result.stdout
            and "Timestamp Server Signature verification: ok" in result.stdout)


class SignedDist(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="signed-dist-", dir=BUILD)
        cls.addClassCleanup(shutil.rmtree, cls.scratch)
        cls.keys = Keys(os.path.join(cls.scratch, "keys"))
        cls.timestamps = TimestampServer(cls.keys.tsa_config)
        cls.addClassCleanup(cls.timestamps.stop)
        # osslsigncode on PATH as a shim that logs each command line, to
        # show that no password shows on one.
        shim = os.path.join(cls.scratch, "bin")
        os.mkdir(shim)
        cls.command_lines = os.path.join(cls.scratch, "command-lines")
        real = shutil.which("osslsigncode")
        with open(os.path.join(shim, "osslsigncode"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{cls.command_lines}"\n'
                    f'exec "{real}" "$@"\n')
        os.chmod(os.path.join(shim, "osslsigncode"), 0o755)
        cls.path = shim + os.pathsep + os.environ["PATH"]
        with open(os.path.join(BUILD, "QuorvaneInstaller.exe"), "rb") as f:
            cls.unsigned = f.read()

    def make_dist(self, name, **sign):
        dist = os.path.join(self.scratch, name)
        environment = dist_environment(PATH=self.path, **sign)
        result = subprocess.run([MAKE_DIST, BUILD, dist], env=environment,
                                capture_output=True, text=True)
        return dist, result

    def offline_timestamp(self):
        return {"SIGN_TSA_CERTS": self.keys.path("tsa-chain.pem"),
                "SIGN_TSA_KEY": self.keys.path("tsa.key")}

    def test_signs_and_timestamps_with_each_kind_of_key(self):
        keys, offline = self.keys, self.offline_timestamp()
        pem = {"SIGN_CERT": keys.path("signer.pem"), "SIGN_KEY": keys.path("signer.key")}
        pkcs12 = {"SIGN_PKCS12": keys.path("signer.p12")}
        cases = [
            ("certificate and key", {**pem, **offline}),
            ("pkcs12, password in a file",
             {**pkcs12, "SIGN_PASSWORD_FILE": keys.password_file, **offline}),
            ("pkcs12, password in the environment",
             {**pkcs12, "SIGN_PASSWORD": PASSWORD, **offline}),
            ("timestamp from a server", {**pem, "SIGN_TIMESTAMP_URL": self.timestamps.url}),
        ]
        for number, (name, sign) in enumerate(cases):
            with self.subTest(name):
                asked = self.timestamps.requests
                dist, result = self.make_dist(f"dist-{number}", **sign)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.timestamps.requests - asked,
                                 1 if "SIGN_TIMESTAMP_URL" in sign else 0)
                exe = os.path.join(dist, "QuorvaneInstaller", "QuorvaneInstaller.exe")
                result = verify(exe, keys.path("ca.pem"))
                self.assertTrue(verified(result), result.stdout + result.stderr)
                self.assertIn("Subject: /CN=Throw-away signer", result.stdout)
                with open(exe, "rb") as f:
                    signed = f.read()
                self.assertGreater(len(signed), len(self.unsigned))
                with zipfile.ZipFile(os.path.join(dist, "QuorvaneInstaller.zip")) as archive:
                    self.assertEqual(
                        archive.read("QuorvaneInstaller/QuorvaneInstaller.exe"), signed)
                checked(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=dist)
                # Size, icon, imports and checksum hold for the signed exe.
                checked(["python3", CHECK_EXE, exe])
        with open(self.command_lines) as f:
            lines = f.read()
        self.assertIn("sign", lines)
        self.assertNotIn(PASSWORD, lines)

    def test_a_changed_byte_or_a_stranger_root_fails_verification(self):
        dist, result = self.make_dist("dist-checked", SIGN_CERT=self.keys.path("signer.pem"),
                                      SIGN_KEY=self.keys.path("signer.key"),
                                      **self.offline_timestamp())
        self.assertEqual(result.returncode, 0, result.stderr)
        exe = os.path.join(dist, "QuorvaneInstaller", "QuorvaneInstaller.exe")
        with open(exe, "rb") as f:
            signed = f.read()
        self.assertTrue(verified(verify(exe, self.keys.path("ca.pem"))))
        self.assertFalse(verified(verify(exe, self.keys.path("other-ca.pem"))),
                         "verified against a root that signed nothing")
        table = len(self.unsigned)  # where the certificate table begins
        for name, at in (("code", 0x1000), ("resources", len(self.unsigned) - 0x400),
                         ("signature", (table + len(signed)) // 2),
                         ("timestamp", len(signed) - 0x100)):
            with self.subTest(name):
                changed = os.path.join(self.scratch, f"changed-{name}.exe")
                data = bytearray(signed)
                data[at] ^= 0x01
                with open(changed, "wb") as f:
                    f.write(data)
                result = verify(changed, self.keys.path("ca.pem"))
                self.assertFalse(verified(result), result.stdout)

    def test_bad_signing_input_fails_and_leaves_no_release(self):
        keys = self.keys
        cases = [
            ("wrong password", {"SIGN_PKCS12": keys.path("signer.p12"),
                                "SIGN_PASSWORD": "not the pass phrase"}, "signing failed"),
            ("key without certificate", {"SIGN_KEY": keys.path("signer.key")},
             "SIGN_CERT and SIGN_KEY go together"),
            ("missing pkcs12 file", {"SIGN_PKCS12": keys.path("absent.p12")}, "no file"),
            ("timestamp without a key", self.offline_timestamp(), "a timestamp needs a signature"),
        ]
        for number, (name, sign, message) in enumerate(cases):
            with self.subTest(name):
                dist = os.path.join(self.scratch, f"dist-bad-{number}")
                # What an earlier run left must not pass for this one's.
                os.makedirs(os.path.join(dist, "QuorvaneInstaller"))
                for earlier in ("QuorvaneInstaller.zip", "SHA256SUMS"):
                    open(os.path.join(dist, earlier), "w").close()
                dist, result = self.make_dist(f"dist-bad-{number}", **sign)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertNotIn(PASSWORD, result.stderr)
                self.assertEqual(os.listdir(dist), [], "a failed run left a release")

    def test_unsigned_by_default(self):
        dist, result = self.make_dist("dist-unsigned")
        self.assertEqual(result.returncode, 0, result.stderr)
        exe = os.path.join(dist, "QuorvaneInstaller", "QuorvaneInstaller.exe")
        with open(exe, "rb") as f:
            self.assertEqual(f.read(), self.unsigned)
        result = verify(exe, self.keys.path("ca.pem"))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("No signature found", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
