"""The payload: the files this installer installs, as they lie beside it."""

import os
import stat

from .. import product
from ..errors import InstallError
from ..fs.copying import Entry


def list_payload(payload_dir):
    """The files to install, in a stable order: each folder's files, then its folders."""
    top = os.fspath(payload_dir)
    if not os.path.isdir(top):
        raise InstallError("This installer has no files to install. Download the "
                           "installer again.", "%s is missing" % top)
    files = []
    _list(top, "", files)
    if not files:
        raise InstallError("This installer has no files to install. Download the "
                           "installer again.")
    return files


def _list(folder, prefix, files):
    with os.scandir(folder) as it:
        entries = sorted(it, key=lambda e: e.name)
    below = []
    for e in entries:
        if e.is_dir():
            if not e.is_symlink():  # as os.walk: a linked folder is not walked into
                below.append(e)
            continue
        rel = prefix + e.name
        if rel == product.MARKER_FILE:
            continue
        st = e.stat()
        if not stat.S_ISREG(st.st_mode):
            raise InstallError("This installer's files are damaged. Download the installer "
                               "again.", "%s is not a regular file"
                               % os.path.join(folder, e.name))
        files.append(Entry(rel, st.st_size, st.st_mode))
    for e in below:
        _list(e.path, prefix + e.name + "/", files)
