"""The licence the user accepts before choosing a folder, read from the payload."""

import os
from pathlib import Path

from .. import product

# A licence longer than this is not a licence text a person reads in a box.
MAX_SIZE = 1024 * 1024


def path(payload_dir=None, name=None):
    """The licence file inside the payload, or None when there is none."""
    name = product.LICENSE_FILE if name is None else name
    if not name:
        return None
    payload = Path(os.path.realpath(payload_dir or product.PAYLOAD_DIR))
    found = Path(os.path.realpath(payload.joinpath(*name.split("/"))))
    if not found.is_relative_to(payload) or not found.is_file():
        return None
    return found


def present(payload_dir=None, name=None):
    return path(payload_dir, name) is not None


def text(payload_dir=None, name=None):
    """The licence as text (UTF-8, a byte-order mark dropped), or None."""
    found = path(payload_dir, name)
    if found is None:
        return None
    with open(found, "rb") as f:
        raw = f.read(MAX_SIZE + 1)
    if len(raw) > MAX_SIZE:
        raise ValueError("the licence file %s is over %d bytes" % (found, MAX_SIZE))
    return raw.decode("utf-8-sig", errors="replace").replace("\r\n", "\n")
