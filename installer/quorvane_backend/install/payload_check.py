"""Proves the payload is the one that was shipped, before anything is written.

The payload manifest (written by `make dist`, format in installer/README.md)
names every payload file with its size and SHA-256. The check reads it
strictly, lists the payload as the install would, and hashes every file.
Each file's identity as hashed (device, inode, size, times) is kept: the
copy compares it on the very handle it reads from, and hashes a file again
whenever it is not the one that was checked.
"""

import hashlib
import os
import re
import stat
import threading
from concurrent.futures import ThreadPoolExecutor

from .. import messages, product
from ..errors import InstallError, Refused
from ..fs import nolinks
from ..fs.transfer import open_source
from . import payload

MANIFEST_NAME = "payload-manifest.txt"
HEADER = b"quorvane-payload-manifest 1"
# A million files of long names; a forged one this big still parses in seconds.
MAX_SIZE = 256 * 1024 * 1024
MAX_PATH = 4096  # characters of one path: beyond any file system's limit
READ = 1024 * 1024
# Big files are hashed side by side (hashing and reading a large block let go
# of Python's lock); small ones one after the other here, where threads
# would only take turns at the lock.
BIG = 4 * 1024 * 1024
WORKERS = max(1, min(4, os.cpu_count() or 1))

_LINE = re.compile(rb"([0-9a-f]{64}) (0|[1-9][0-9]{0,17}) ([^\x00-\x1f\x7f\\]+)\Z")
_END = re.compile(rb"end (0|[1-9][0-9]{0,17})\Z")

OK, DAMAGED, UNCHECKED = "ok", "damaged", "unchecked"


class Damaged(Refused):
    """The payload is not the one that was shipped; nothing was written."""


def manifest_path(installer_dir=None):
    return os.path.join(os.fspath(installer_dir or product.INSTALLER_DIR), MANIFEST_NAME)


def _damaged(what):
    return Damaged(messages.payload_damaged(what))


def read_manifest(path):
    """{relative path: (size, sha256 hex)}, or None when there is no manifest.

    Anything else than a plain file that parses line by line is refused: a
    manifest cut short, edited by hand, or a folder, link or FIFO in its place.
    """
    name = MANIFEST_NAME
    st = nolinks.lstat(path)
    if st is None:
        return None
    if nolinks.is_link(st) or not stat.S_ISREG(st.st_mode):
        raise _damaged(messages.manifest_not_a_file(name))
    raw = nolinks.read_regular(path, MAX_SIZE)
    if raw is None:
        raise _damaged(messages.manifest_unreadable(name))
    return parse_manifest(raw, name)


def parse_manifest(raw, name=MANIFEST_NAME):
    bad = _damaged(messages.manifest_unreadable(name))
    if not raw.endswith(b"\n"):
        raise bad
    lines = raw[:-1].split(b"\n")
    if len(lines) < 2 or lines[0] != HEADER:
        raise bad
    end = _END.match(lines[-1])
    if end is None or int(end.group(1)) != len(lines) - 2:
        raise bad
    files = {}
    previous = None
    for line in lines[1:-1]:
        m = _LINE.match(line)
        if m is None:
            raise bad
        sha, size, rel_bytes = m.groups()
        # Byte order, each path once: also what makes a doubled line an error.
        if previous is not None and rel_bytes <= previous:
            raise bad
        previous = rel_bytes
        try:
            rel = rel_bytes.decode("utf-8")
        except UnicodeDecodeError:
            raise bad from None
        if len(rel) > MAX_PATH or any(p in ("", ".", "..") for p in rel.split("/")):
            raise bad
        files[rel] = (int(size), sha.decode("ascii"))
    return files


def identity(st):
    """What tells one state of a file from any other without reading it."""
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def hash_fd(fd):
    """(sha256 hex, bytes read) of an open file from its start; leaves it at its
    start again, for the copy (Windows has no pread)."""
    sha = hashlib.sha256()
    size = 0
    os.lseek(fd, 0, os.SEEK_SET)
    while True:
        block = os.read(fd, READ)
        if not block:
            break
        sha.update(block)
        size += len(block)
    os.lseek(fd, 0, os.SEEK_SET)
    return sha.hexdigest(), size


class Verdict:
    """The outcome of one check: ok, damaged (with the message) or unchecked."""

    def __init__(self, state, problem="", expected=None, seen=None, files=None):
        self.state = state
        self.problem = problem
        self.expected = expected or {}  # rel -> (size, sha256)
        self.files = files              # the listing that was checked, when ok
        self._seen = seen or {}         # rel -> identity as hashed
        self._lock = threading.Lock()

    def refuse_if_damaged(self):
        if self.state == DAMAGED:
            raise Damaged(self.problem)

    def sha256(self, rel):
        entry = self.expected.get(rel)
        return entry[1] if entry else None

    def confirm(self, fd, rel):
        """Called on the handle the copy reads rel from, before it copies:
        raises Damaged unless that file is the one that was checked."""
        if self.state != OK:
            return
        st = os.fstat(fd)
        if self._seen.get(rel) == identity(st):
            return
        sha, size = hash_fd(fd)
        if (size, sha) != self.expected.get(rel):
            raise _damaged(messages.payload_file_changed(_shown(rel)))
        with self._lock:
            self._seen[rel] = identity(st)

    def info(self):
        """What the page is told."""
        return {"state": self.state, "message": self.problem or
                (messages.PAYLOAD_UNCHECKED if self.state == UNCHECKED else "")}


class Background:
    """One check on its own thread; result() waits for it."""

    def __init__(self, payload_dir=None, installer_dir=None):
        self._verdict = None
        self._thread = threading.Thread(target=self._run, args=(payload_dir, installer_dir),
                                        name="payload-check", daemon=True)
        self._thread.start()

    def _run(self, payload_dir, installer_dir):
        try:
            self._verdict = check(payload_dir, installer_dir)
        except Exception as e:
            self._verdict = Verdict(DAMAGED, str(e))

    def result(self):
        self._thread.join()
        return self._verdict


def _shown(rel):
    return "payload/" + rel


def _compare(expected, files):
    listed = {f.rel: f for f in files}
    for rel in sorted(expected, key=lambda r: r.encode("utf-8", "surrogateescape")):
        size = expected[rel][0]
        f = listed.get(rel)
        if f is None:
            raise _damaged(messages.payload_file_missing(_shown(rel)))
        if f.size != size:
            raise _damaged(messages.payload_file_size(_shown(rel)))
    for f in files:
        if f.rel not in expected:
            raise _damaged(messages.payload_file_extra(_shown(f.rel)))


def check(payload_dir=None, installer_dir=None):
    """The Verdict on the payload: every file named, of its size and its hash."""
    payload_dir = os.fspath(payload_dir or product.PAYLOAD_DIR)
    try:
        expected = read_manifest(manifest_path(installer_dir or os.path.dirname(payload_dir)))
        if expected is None:
            return Verdict(UNCHECKED)
        if not nolinks.real_dir(payload_dir):
            raise _damaged(messages.payload_file_missing("payload"))
        files = payload.list_payload(payload_dir)
        _compare(expected, files)
        seen = _hash_all(payload_dir, files, expected)
    except Damaged as e:
        return Verdict(DAMAGED, str(e))
    except InstallError as e:  # something else than a plain file in the payload
        return Verdict(DAMAGED, messages.payload_damaged(str(e).rstrip(".")))
    except OSError as e:
        return Verdict(DAMAGED, messages.payload_damaged(
            messages.payload_unreadable(e.filename or payload_dir, e)))
    return Verdict(OK, expected=expected, seen=seen, files=files)


def _hash_one(payload_dir, rel, expected):
    fd = open_source(os.path.join(payload_dir, *rel.split("/")))
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise _damaged(messages.payload_file_changed(_shown(rel)))
        sha, size = hash_fd(fd)
        if (size, sha) != expected:
            raise _damaged(messages.payload_file_changed(_shown(rel)))
        return identity(st)
    finally:
        os.close(fd)


def _hash_all(payload_dir, files, expected):
    seen, damaged = {}, {}

    def hash_one(rel):
        try:
            seen[rel] = _hash_one(payload_dir, rel, expected[rel])
        except Damaged as e:
            damaged[rel] = e
    big = sorted((f for f in files if f.size >= BIG), key=lambda f: -f.size)
    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        waiting = [pool.submit(hash_one, f.rel) for f in big]
        for f in files:
            if f.size < BIG:
                hash_one(f.rel)
        for future in waiting:
            future.result()
    for f in files:  # the first damaged one in the listing's order
        if f.rel in damaged:
            raise damaged[f.rel]
    return seen
