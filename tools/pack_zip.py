#!/usr/bin/env python3
"""Packs a folder into a zip that depends on nothing but the files' names,
contents and executable bits: entries in byte order of their names, every
entry dated EPOCH (seconds, UTC; the commit's time), modes 0755 or 0644, no
owners and no extra fields. Two packs of the same files are the same bytes.

    python3 tools/pack_zip.py ZIP FOLDER EPOCH

The entries are named FOLDER's last component and the paths below it.
"""
import os
import stat
import sys
import time
import zipfile

EARLIEST = (1980, 1, 1, 0, 0, 0)  # the zip format's first date


def entries(folder):
    """(name in the zip, path on disk) for FOLDER and all below it, sorted."""
    top = os.path.basename(os.path.normpath(folder))
    found = [(top + "/", folder)]
    for root, dirs, files in os.walk(folder):
        relative = os.path.relpath(root, folder)
        prefix = top + "/" if relative == "." else f"{top}/{relative}/"
        for name in dirs:
            path = os.path.join(root, name)
            if os.path.islink(path):
                sys.exit(f"{path}: a link has no place in a release")
            found.append((prefix + name + "/", path))
        for name in files:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                sys.exit(f"{path}: only plain files have a place in a release")
            found.append((prefix + name, path))
    return sorted(found, key=lambda entry: entry[0].encode())


def pack(zip_path, folder, epoch):
    date = max(EARLIEST, time.gmtime(epoch)[:6])
    with zipfile.ZipFile(zip_path, "w") as archive:
        for name, path in entries(folder):
            info = zipfile.ZipInfo(name, date)
            info.create_system = 3  # Unix, so that the modes below count
            if name.endswith("/"):
                info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
                archive.writestr(info, b"")
                continue
            executable = os.stat(path).st_mode & stat.S_IXUSR
            info.external_attr = (stat.S_IFREG | (0o755 if executable else 0o644)) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                archive.writestr(info, f.read(), compresslevel=9)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__.strip())
    zip_path, folder, epoch = argv[1:]
    if not os.path.isdir(folder):
        sys.exit(f"{folder}: no such folder")
    try:
        seconds = int(epoch)
    except ValueError:
        sys.exit(f"{epoch}: not a time in seconds")
    pack(zip_path, folder, seconds)


if __name__ == "__main__":
    main(sys.argv)
