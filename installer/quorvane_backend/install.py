"""Copies the payload into place so that no half-done install is ever left.

Files go into a staging folder beside the destination, and the staging
folder is renamed into place only once it is complete. An earlier install
is moved aside just before that rename and deleted only after it succeeded.
"""

import errno
import json
import os
import secrets
import shutil
import tempfile
import threading
import time
from pathlib import Path

from . import product

CHUNK = 256 * 1024
# Empty files still take a moment to create: give each file some weight.
FILE_WEIGHT = 4096
# Keeps the bar below 100 % until the files are really in place.
COPY_SHARE = 0.98

_WIN_SHARING_VIOLATION = (32, 33)


class InstallError(Exception):
    """A failure whose message can be shown to the user as it is."""


class Cancelled(InstallError):
    pass


def is_earlier_install(folder):
    try:
        with open(os.path.join(folder, product.MARKER_FILE), encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return False
    return isinstance(data, dict) and data.get("product") == product.PRODUCT_ID


def check_destination(text):
    """Returns the folder to install into, or raises InstallError saying why not."""
    text = (text or "").strip()
    if not text:
        raise InstallError("Choose a destination folder.")
    path = Path(os.path.expanduser(text))
    if not path.is_absolute():
        raise InstallError("Enter the full path of the destination folder.")
    # Normalise '..' without following links, so what is shown is what is used.
    path = Path(os.path.abspath(path))
    if path.parent == path:
        raise InstallError("Choose a folder, not the root of a drive.")
    try:
        if path.is_symlink():
            raise InstallError(
                "The destination %s is a link. Choose the folder itself." % path)
        if path.exists():
            if not path.is_dir():
                raise InstallError(
                    "The destination %s is a file, not a folder." % path)
            if any(path.iterdir()) and not is_earlier_install(path):
                raise InstallError(
                    "The folder %s is not empty and holds no earlier %s install. "
                    "Choose a new or empty folder." % (path, product.NAME))
    except OSError as e:
        raise InstallError(describe_os_error(e, path)) from e
    return path


def describe_os_error(err, path=None):
    where = err.filename or path
    if path is not None and ".staging-" in str(where):
        where = path  # the user knows the destination, not our staging name
    winerror = getattr(err, "winerror", None)
    if winerror in _WIN_SHARING_VIOLATION:
        return "%s is in use by another program. Close it and try again." % where
    code = err.errno
    if code in (errno.EACCES, errno.EPERM):
        return ("Permission denied: %s. Choose a folder you can write to." % where)
    if code in (errno.ENOSPC, getattr(errno, "EDQUOT", errno.ENOSPC)):
        return ("Not enough disk space to install into %s. "
                "Free some space or choose another drive." % (path or where))
    if code in (errno.ENOTDIR, errno.EEXIST):
        return "Part of the path %s is a file, not a folder." % where
    if code == errno.EROFS:
        return "%s is on a read-only drive." % where
    if code == errno.ENAMETOOLONG:
        return "The path %s is too long." % where
    return "Could not install: %s (%s)." % (err.strerror or err, where)


def list_payload(payload_dir):
    """Relative paths and sizes of the files to install, in a stable order."""
    payload_dir = Path(payload_dir)
    if not payload_dir.is_dir():
        raise InstallError("This installer has no files to install (%s is missing)."
                           % payload_dir)
    files = []
    for root, dirs, names in os.walk(payload_dir):
        dirs.sort()
        for name in sorted(names):
            full = Path(root, name)
            rel = full.relative_to(payload_dir)
            if rel.as_posix() == product.MARKER_FILE:
                continue
            files.append((rel, full.stat().st_size))
    if not files:
        raise InstallError("This installer has no files to install.")
    return files


class Installer:
    """One install of the payload into one destination.

    on_progress(fraction, relative_path) is called from the installing
    thread; cancel is a threading.Event checked between chunks.
    """

    def __init__(self, payload_dir, destination, cancel=None,
                 on_progress=None, file_delay=0.0, log=None):
        self.payload_dir = Path(payload_dir)
        self.destination = destination
        self.cancel = cancel or threading.Event()
        self.on_progress = on_progress or (lambda fraction, name: None)
        self.file_delay = file_delay
        self.log = log or (lambda message: None)
        self.replaced = False

    # Subclasses in tests override this to simulate a failing disk.
    def open_target(self, path):
        return open(path, "xb")

    def run(self):
        dest = check_destination(self.destination)
        files = list_payload(self.payload_dir)
        created = []
        staging = None
        try:
            created = _make_parents(dest.parent)
            staging = Path(tempfile.mkdtemp(
                prefix="." + dest.name + ".staging-", dir=str(dest.parent)))
            self._copy_all(files, staging)
            self._write_marker(staging, files)
            self._check_cancel()
            self._move_into_place(staging, dest)
            staging = None
        except InstallError:
            raise
        except OSError as e:
            raise InstallError(describe_os_error(e, dest)) from e
        finally:
            if staging is not None:
                shutil.rmtree(staging, ignore_errors=True)
                _remove_empty(created)
        self.on_progress(1.0, "")
        return dest

    def _check_cancel(self):
        if self.cancel.is_set():
            raise Cancelled("Installation cancelled. Nothing was changed.")

    def _copy_all(self, files, staging):
        total = sum(size + FILE_WEIGHT for _, size in files)
        done = 0
        for rel, size in files:
            self._check_cancel()
            target = staging / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            self.on_progress(COPY_SHARE * done / total, rel.as_posix())
            with open(self.payload_dir / rel, "rb") as src, \
                    self.open_target(target) as dst:
                while True:
                    self._check_cancel()
                    block = src.read(CHUNK)
                    if not block:
                        break
                    dst.write(block)
                    done += len(block)
                    self.on_progress(COPY_SHARE * done / total, rel.as_posix())
            shutil.copymode(self.payload_dir / rel, target)
            done += FILE_WEIGHT
            self.on_progress(COPY_SHARE * done / total, rel.as_posix())
            if self.file_delay and self.cancel.wait(self.file_delay):
                self._check_cancel()

    def _write_marker(self, staging, files):
        data = {
            "product": product.PRODUCT_ID,
            "name": product.NAME,
            "version": product.VERSION,
            "installed": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
            "files": [rel.as_posix() for rel, _ in files],
        }
        with self.open_target(staging / product.MARKER_FILE) as f:
            f.write(json.dumps(data, indent=2).encode("utf-8"))

    def _move_into_place(self, staging, dest):
        # The folder may have changed while we copied: look again.
        check_destination(str(dest))
        if not dest.exists():
            os.rename(staging, dest)
            return
        if not any(dest.iterdir()):
            dest.rmdir()
            os.rename(staging, dest)
            return
        old = dest.parent / ("." + dest.name + ".old-" + secrets.token_hex(4))
        os.rename(dest, old)
        try:
            os.rename(staging, dest)
        except OSError:
            os.rename(old, dest)
            raise
        self.replaced = True
        shutil.rmtree(old, ignore_errors=True)
        if old.exists():
            self.log("Could not remove all of the earlier install at %s." % old)


def _make_parents(folder):
    """Creates missing parent folders, returning them so a failure can undo it."""
    missing = []
    folder = Path(folder)
    while not folder.exists():
        missing.append(folder)
        if folder.parent == folder:
            break
        folder = folder.parent
    created = []
    try:
        for f in reversed(missing):
            f.mkdir()
            created.append(f)
    except OSError:
        _remove_empty(created)
        raise
    return created


def _remove_empty(folders):
    for f in reversed(folders):
        try:
            f.rmdir()
        except OSError:
            break
