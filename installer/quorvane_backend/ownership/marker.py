"""The marker file that tells our installs apart and lists what they put there.

It is read only when it is a regular file (never through a link) of at most
MAX_SIZE bytes: a FIFO, a device or a huge file in its place must not hang
or flood the check. It is written compact, one path per entry.
"""

import json
import os
import re
import time

from .. import product
from ..fs import nolinks
from ..fs.names import fold

# 64 MiB holds a million paths of 60 characters; far beyond any real
# payload, yet a forged marker of that size is still read in about a second.
MAX_SIZE = 64 * 1024 * 1024
# A path longer than any file system allows is not one we wrote.
MAX_PATH = 32767
_SHA256 = re.compile(r"[0-9a-f]{64}\Z")

def _clean_files(value):
    """The listed paths that are plain relative paths; anything else counts as not ours."""
    files = []
    for item in value:
        if not isinstance(item, str) or "\\" in item or "\x00" in item:
            continue
        if len(item) > MAX_PATH:
            continue
        parts = item.split("/")
        # Covers "/abs", "a//b", "./x", "x/" and "..": only plain names are ours.
        if any(part in ("", ".", "..") for part in parts) or ":" in parts[0]:
            continue
        files.append(item)
    return files


def read_ours(path, limit):
    """The JSON object in the file at path when it names this product, else None."""
    raw = nolinks.read_regular(path, limit)
    if raw is None:
        return None
    try:
        data = json.loads(raw)
    except (ValueError, RecursionError):
        return None
    if not isinstance(data, dict) or data.get("product") != product.PRODUCT_ID:
        return None
    return data


def read(folder):
    """The marker's data when folder holds an install of this product, else None."""
    data = read_ours(os.path.join(folder, product.MARKER_FILE), MAX_SIZE)
    if data is None:
        return None
    if not isinstance(data.get("files"), list):
        # Without the list nothing tells our files from the user's.
        return None
    data["hashes"] = _hashes(data)
    data["files"] = _clean_files(data["files"])
    return data


def stamp(st):
    """What the marker keeps of an installed file: the uninstall names those changed since."""
    return [st.st_size, st.st_mtime_ns]


def _hashes(data):
    """{fold(path): SHA-256} of the listed files whose hash the marker keeps."""
    hashes, files = data.get("sha256"), data["files"]
    if not isinstance(hashes, list) or len(hashes) != len(files):
        return {}
    return {fold(rel): sha for rel, sha in zip(files, hashes)
            if isinstance(rel, str) and isinstance(sha, str) and _SHA256.match(sha)}


def content(files, setup=None, stamps=None, hashes=None):
    """setup: what the install wrote outside its folder (shortcuts, entry, record);
    stamps: [size, mtime in ns] of each file as installed, in the order of files;
    hashes: the SHA-256 (hex) each file was shipped with, or None where unknown."""
    data = {
        "product": product.PRODUCT_ID,
        "name": product.NAME,
        "version": product.VERSION,
        "installed": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "files": files,
    }
    if setup is not None:
        data["setup"] = setup
    if stamps is not None:
        data["stamps"] = stamps
    if hashes is not None and any(hashes):
        data["sha256"] = hashes
    return json.dumps(data, separators=(",", ":")).encode("utf-8")
