"""Throw-away keys for signing tests, made with openssl at test time: a
root, a code-signing certificate and a timestamp authority below it, the
signer as a PKCS#12 file with a password, and a second root that signed
none of them."""
import os

from support import checked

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
# What `openssl ts -reply` needs to answer as the timestamp authority.
TSA_CONFIG = """
[tsa]
default_tsa = throw_away
[throw_away]
serial = {folder}/tsa-serial
signer_cert = {folder}/tsa.pem
certs = {folder}/ca.pem
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
"""


def openssl(*args):
    checked(["openssl", *args])


class Keys:
    """The keys in FOLDER, which this makes."""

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
        self.tsa_config = self.path("tsa.cnf")
        with open(self.tsa_config, "w") as f:
            f.write(TSA_CONFIG.format(folder=folder))

    def path(self, name):
        return os.path.join(self.folder, name)
