#!/usr/bin/env python3
"""Writes the payload manifest: every payload file's path, size and SHA-256,
so that the installer can prove its files are the ones that were shipped.

    python3 tools/payload_manifest.py PAYLOAD MANIFEST

The format (installer/README.md, "The payload manifest"), UTF-8, each line
ending in one LF:

    quorvane-payload-manifest 1
    <sha256, 64 lower-case hex digits> <size in bytes> <path below payload/>
    ...
    end <number of file lines>

Paths use "/", their parts are plain names (no "", "." or ".."; no "\\",
no control character), and the lines come in byte order of the paths, each
path once. Sizes are decimal without leading zeros. Only plain files and
folders have a place in a payload: a link or anything else stops the build.
"""
import hashlib
import os
import stat
import sys

HEADER = "quorvane-payload-manifest 1"
READ = 1024 * 1024


def _bad_name(name):
    return (name in ("", ".", "..") or "\\" in name
            or any(ord(c) < 0x20 or ord(c) == 0x7F for c in name))


def payload_files(payload):
    """(relative path, path on disk) of every file below PAYLOAD, sorted by bytes."""
    found = []
    for root, dirs, files in os.walk(payload):
        relative = os.path.relpath(root, payload)
        prefix = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                sys.exit(f"{path}: a link has no place in a payload")
            if _bad_name(name):
                sys.exit(f"{path}: a payload name must be a plain name without"
                         " control characters or backslashes")
            if name in files:
                if not stat.S_ISREG(st.st_mode):
                    sys.exit(f"{path}: only plain files have a place in a payload")
                found.append((prefix + name, path))
    return sorted(found, key=lambda entry: entry[0].encode("utf-8", "surrogateescape"))


def digest(path):
    sha = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(READ)
            if not block:
                break
            sha.update(block)
            size += len(block)
    return sha.hexdigest(), size


def manifest(payload):
    lines = [HEADER]
    files = payload_files(payload)
    for rel, path in files:
        try:
            rel.encode("utf-8")
        except UnicodeEncodeError:
            sys.exit(f"{path}: a payload name must be valid UTF-8")
        sha, size = digest(path)
        lines.append(f"{sha} {size} {rel}")
    lines.append(f"end {len(files)}")
    return ("\n".join(lines) + "\n").encode("utf-8")


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.strip())
    payload, target = argv[1:]
    if not os.path.isdir(payload) or os.path.islink(payload):
        sys.exit(f"{payload}: no such folder")
    data = manifest(payload)
    with open(target, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv)
