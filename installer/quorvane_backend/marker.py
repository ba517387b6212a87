"""The marker file that tells our installs apart and lists what they put there.

It is read only when it is a small regular file: a FIFO, a device or a huge
file in its place must not hang or flood the check.
"""

import json
import os
import stat
import time
from pathlib import PurePosixPath

from . import product

MAX_SIZE = 256 * 1024
_OPEN_FLAGS = (os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOFOLLOW", 0)
               | getattr(os, "O_BINARY", 0))


def key(rel):
    """How a relative path is compared: Windows names ignore case."""
    return rel.casefold() if os.name == "nt" else rel


def _read_small_file(path):
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            return None
        fd = os.open(path, _OPEN_FLAGS)
    except (OSError, ValueError):
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size > MAX_SIZE:
            return None
        chunks, size = [], 0
        while size <= MAX_SIZE:
            block = os.read(fd, 65536)
            if not block:
                break
            chunks.append(block)
            size += len(block)
        return b"".join(chunks) if size <= MAX_SIZE else None
    except OSError:
        return None
    finally:
        os.close(fd)


def _clean_files(value):
    """The listed paths that are plain relative paths; anything else counts as not ours."""
    files = []
    for item in value:
        if not isinstance(item, str) or "\\" in item or "\x00" in item:
            continue
        p = PurePosixPath(item)
        if p.is_absolute() or not p.parts or any(part in ("", ".", "..") for part in p.parts):
            continue
        if p.as_posix() != item or ":" in p.parts[0]:
            continue
        files.append(item)
    return files


def read(folder):
    """The marker's data when folder holds an install of this product, else None."""
    raw = _read_small_file(os.path.join(folder, product.MARKER_FILE))
    if raw is None:
        return None
    try:
        data = json.loads(raw)
    except (ValueError, RecursionError):
        return None
    if not isinstance(data, dict) or data.get("product") != product.PRODUCT_ID:
        return None
    if not isinstance(data.get("files"), list):
        # Without the list nothing tells our files from the user's.
        return None
    data["files"] = _clean_files(data["files"])
    return data


def content(files):
    return json.dumps({
        "product": product.PRODUCT_ID,
        "name": product.NAME,
        "version": product.VERSION,
        "installed": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "files": files,
    }, indent=2).encode("utf-8")
