"""The marker file that tells our installs apart and lists what they put there.

It is read only when it is a regular file (never through a link) of at most
MAX_SIZE bytes: a FIFO, a device or a huge file in its place must not hang
or flood the check. It is written compact, one path per entry.
"""

import json
import os
import re
import stat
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
        # Most paths are plain: seen so without splitting them (200,000 add up).
        if (item and item[0] not in "/." and ":" not in item and "//" not in item
                and "/." not in item and item[-1] != "/"):
            files.append(item)
            continue
        parts = item.split("/")
        # Covers "/abs", "a//b", "./x", "x/" and "..": only plain names are ours.
        if any(part in ("", ".", "..") for part in parts) or ":" in parts[0]:
            continue
        files.append(item)
    return files


def _clean_parents(value):
    """[(up, dev, ino)]: the folders the install made above its own, `up` levels
    up, with their identity then; anything of another shape is not ours."""
    if not isinstance(value, list):
        return []
    found = []
    for item in value:
        if isinstance(item, dict):
            found += clean_parent_list([[item.get("up")] + (
                item.get("id") if isinstance(item.get("id"), list) else [None])])
    return sorted(set(found))


def clean_parent_list(value):
    """The same, kept as [up, dev, ino] lists (the removal's record)."""
    if not isinstance(value, list):
        return []
    return sorted({tuple(item) for item in value
                   if isinstance(item, list) and len(item) == 3
                   and all(type(n) is int and n >= 0 for n in item)
                   and 0 < item[0] < 4096 and item[2]})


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


_last = {}  # the newest read, for read_again: {"key", "data"}


def read_again(folder):
    """read(folder), but a marker unchanged since the last read (same file, size and
    times) is not read again: the folder step asks at every keystroke, and a
    marker of 200,000 files takes half a second to read. Only for showing what
    is there; whatever acts on the marker reads it anew."""
    path = os.path.join(folder, product.MARKER_FILE)
    st = nolinks.lstat(path)
    key = None if st is None else (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns,
                                   st.st_ctime_ns, st.st_mode)
    seen = _last.get("key")
    if key is not None and key == seen:
        data = _last["data"]
        return None if data is None else dict(data)
    data = read(folder)
    _last.update(key=key, data=data)
    return None if data is None else dict(data)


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
    data["parents"] = _clean_parents(data.get("parents"))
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


def content(files, setup=None, stamps=None, hashes=None, parents=None):
    """setup: what the install wrote outside its folder (shortcuts, entry, record);
    stamps: [size, mtime in ns] of each file as installed, in the order of files;
    hashes: the SHA-256 (hex) each file was shipped with, or None where unknown;
    parents: [(up, dev, ino)] of the folders it made above its own."""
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
    if parents:
        data["parents"] = [{"up": up, "id": [dev, ino]} for up, dev, ino in parents]
    return json.dumps(data, separators=(",", ":")).encode("utf-8")


def ancestor(dest, up):
    """The folder `up` levels above dest."""
    path = os.path.abspath(str(dest))
    for _ in range(up):
        path = os.path.dirname(path)
    return path


def same_folder(path, dev, ino):
    """Whether path is, now, the very folder (no link) that had that identity."""
    st = nolinks.lstat(path)
    return (st is not None and not nolinks.is_link(st) and stat.S_ISDIR(st.st_mode)
            and (st.st_dev, st.st_ino) == (dev, ino))


def parents_still_ours(dest, parents):
    """Of the recorded parents, the unbroken chain from dest up that is still the
    very folders made: a folder swapped for another is the user's, and so is all above."""
    kept = []
    for up, dev, ino in sorted(parents):
        if up != len(kept) + 1 or not ino or not same_folder(ancestor(dest, up), dev, ino):
            break
        kept.append((up, dev, ino))
    return kept
