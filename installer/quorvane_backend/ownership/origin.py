"""The file that shows a hidden folder beside a destination is ours, and when it was made.

Each staging, old and trash folder gets it before anything else happens to
that folder: our product id, the random id that the folder's name ends in,
and a sequence number one above every other folder of ours beside the same
destination. Recovery touches only folders that carry it, and orders them by
that number, never by times that the disk or the user may change.
"""

import hashlib
import json
import os

from .. import product
from ..fs import door, nolinks
from . import marker

NAME = product.ORIGIN_FILE
MAX_SIZE = 4096


def content(token, seq):
    return json.dumps({"product": product.PRODUCT_ID, "id": token, "seq": seq},
                      separators=(",", ":")).encode("ascii")


def write(folder, token, seq):
    """Puts the origin file into a folder that has none (see discard for a stray one)."""
    nolinks.create_file(os.path.join(folder, NAME), content(token, seq))


def proof(token):
    """What the door checks on a folder of ours with this id before it touches it."""
    return door.Origin(NAME, product.PRODUCT_ID, token)


def read(folder):
    """(id, seq) from folder's origin file when it is ours and well formed, else None."""
    data = marker.read_ours(os.path.join(folder, NAME), MAX_SIZE)
    if data is None:
        return None
    token, seq = data.get("id"), data.get("seq")
    if not isinstance(token, str) or type(seq) is not int or seq < 0:
        return None
    return token, seq


def discard(dest):
    """Removes the origin file from the destination, once a folder of ours has become it.

    Only while it is one of ours, and only those very bytes.
    """
    raw = nolinks.read_regular(os.path.join(dest, NAME), MAX_SIZE)
    if raw is None or marker.read_ours(os.path.join(dest, NAME), MAX_SIZE) is None:
        return
    try:
        door.remove_file(door.Root(dest, door.DESTINATION), NAME,
                         door.Hash(hashlib.sha256(raw).hexdigest()))
    except OSError:
        pass  # a stray origin file inside an install is skipped by every reader
