"""`make dist` with a key: tools/make-dist signs the exe of a Windows build
with a throw-away certificate and timestamps it with a throw-away timestamp
authority, both made here, offline."""
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from support import BUILD, TOP, checked, dist_environment

MAKE_DIST = os.path.join(TOP, "tools", "make-dist")
CHECK_EXE = os.path.join(TOP, "tests", "exe", "check_exe.py")
PASSWORD = "throw-away pass phrase"
EXTENSIONS = """
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def openssl(*args):
    checked(["openssl", *args])


class Keys:
    """A root, a code-signing certificate and a timestamp authority below
    it, a PKCS#12 file of the signer with a password, and a second root
    that signed none of them."""

    def __init__(self, folder):
        self.folder = folder
        os.mkdir(folder)
        extensions = self.path("extensions.cnf")
        with open(extensions, "w") as f:
            f.write(EXTENSIONS)
        for root in ("ca", "other-ca"):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-keyout", self.path(root + ".key"), "-out", self.path(root + ".pem"),
                    "-subj", "/CN=Throw-away " + root, "-config", extensions,
                    "-extensions", "ca")
        for leaf in ("signer", "tsa"):
            openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Throw-away " + leaf,
                    "-keyout", self.path(leaf + ".key"), "-out", self.path(leaf + ".csr"))
            openssl("x509", "-req", "-in", self.path(leaf + ".csr"), "-days", "1",
                    "-CA", self.path("ca.pem"), "-CAkey", self.path("ca.key"),
                    "-CAcreateserial", "-out", self.path(leaf + ".pem"),
                    "-extfile", extensions, "-extensions", leaf)
        with open(self.path("tsa-chain.pem"), "w") as chain:
            for part in ("tsa.pem", "ca.pem"):
                with open(self.path(part)) as f:
                    chain.write(f.read())
        self.password_file = self.path("password")
        with open(self.password_file, "w") as f:
            f.write(PASSWORD)
        openssl("pkcs12", "-export", "-in", self.path("signer.pem"),
                "-inkey", self.path("signer.key"), "-certfile", self.path("ca.pem"),
                "-out", self.path("signer.p12"), "-passout", "file:" + self.password_file)

    def path(self, name):
        return os.path.join(self.folder, name)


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
        keys = self.keys
        cases = [
            ("certificate and key", {"SIGN_CERT": keys.path("signer.pem"),
                                     "SIGN_KEY": keys.path("signer.key")}),
            ("pkcs12, password in a file", {"SIGN_PKCS12": keys.path("signer.p12"),
                                            "SIGN_PASSWORD_FILE": keys.password_file}),
            ("pkcs12, password in the environment", {"SIGN_PKCS12": keys.path("signer.p12"),
                                                     "SIGN_PASSWORD": PASSWORD}),
        ]
        for number, (name, sign) in enumerate(cases):
            with self.subTest(name):
                dist, result = self.make_dist(f"dist-{number}", **sign,
                                              **self.offline_timestamp())
                self.assertEqual(result.returncode, 0, result.stderr)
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
                dist, result = self.make_dist(f"dist-bad-{number}", **sign)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertNotIn(PASSWORD, result.stderr)
                left = os.listdir(dist) if os.path.isdir(dist) else []
                self.assertEqual(left, [], "a failed run left part of a release")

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
