"""The programs that hold files of a folder open, named so that the user can
close them: on Windows as the Restart Manager names them, elsewhere every
process whose open or mapped files lie in the folder. Nothing is ever
stopped here; a program that cannot be looked at is simply not named."""

import os
import sys
from collections import namedtuple

Holder = namedtuple("Holder", "pid name")

_DELETED = " (deleted)"


def describe(holders):
    """One line per program, as the page and the unattended output say it."""
    return ["%s (%d) is using files in this folder." % (h.name, h.pid) for h in holders]


def find(folder, files=(), skip=(), platform=None, proc="/proc", rm_calls=None):
    """Holders of `folder`, sorted by pid, this process left out.

    `files`, relative with "/", are what Windows is asked about (the manager
    takes files, not folders); elsewhere the folder itself is searched.
    Files under the top folders named in `skip` do not count: the running
    uninstaller is there.
    """
    platform = platform or sys.platform
    skip = set(skip)
    if platform == "win32":
        from . import restart_manager
        import ntpath
        paths = [ntpath.join(folder, *rel.split("/")) for rel in files
                 if rel.split("/")[0] not in skip]
        try:
            found = restart_manager.holders(paths, rm_calls)
        except (restart_manager.Failed, OSError):
            return []
        return sorted(Holder(pid, name or "A program") for pid, name in found
                      if pid != os.getpid())
    folder = os.path.realpath(folder)
    return _proc_holders(folder, [os.path.join(folder, name) for name in skip], proc)


def _inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def _counts(path, folder, skip):
    if path.endswith(_DELETED):
        path = path[:-len(_DELETED)]
    return _inside(path, folder) and not any(_inside(path, s) for s in skip)


def _proc_holders(folder, skip, proc):
    try:
        pids = [int(n) for n in os.listdir(proc) if n.isdigit()]
    except OSError:
        return []
    found = []
    for pid in sorted(pids):
        if pid == os.getpid():
            continue
        base = os.path.join(proc, str(pid))
        if _holds(base, folder, skip):
            found.append(Holder(pid, _name(base)))
    return found


def _holds(base, folder, skip):
    fds = os.path.join(base, "fd")
    try:
        names = os.listdir(fds)
    except OSError:  # gone, or another user's
        names = []
    for fd in names:
        try:
            if _counts(os.readlink(os.path.join(fds, fd)), folder, skip):
                return True
        except OSError:
            continue
    try:
        with open(os.path.join(base, "maps"), "rb") as f:
            for line in f:
                fields = line.rstrip(b"\n").split(None, 5)
                if len(fields) == 6 and fields[5].startswith(b"/"):
                    if _counts(os.fsdecode(fields[5]), folder, skip):
                        return True
    except OSError:
        pass
    return False


def _name(base):
    try:
        with open(os.path.join(base, "comm"), "rb") as f:
            name = os.fsdecode(f.read().strip())
    except OSError:
        name = ""
    return name or "A program"
