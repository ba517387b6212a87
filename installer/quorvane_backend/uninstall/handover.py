"""What an uninstall cannot delete while its own launcher runs, deleted just after.

Windows lets no one delete a running exe, nor a folder that is some
process's current folder; a per-user program may not schedule a delete at
reboot either. The uninstall moves such files out of the destination into
its trash folder beside it (a rename within the volume, which Windows
allows), and this hands the rest to a small detached Python process: it
retries every half second, for a few minutes at most, to delete the trash
(through the door itself, fs/door.py, whose source it is given) and
the folders left empty, and then the installer's records. If it is killed
too, the record of the destination stays, and the next start of any of our
installers deletes the trash folder.
"""

import inspect
import json
import os
import subprocess
import sys

from ..fs import door
from ..ownership import hidden_names

SECONDS = 180.0
_LOOP = r'''
import json, sys, time
args = json.loads(sys.argv[1])
deadline = time.monotonic() + args["seconds"]
dest = Root(args["dest"], DESTINATION)
state = Root(args["state_dir"], STATE) if args["state_dir"] else None
# The trash's origin file is read again by every try: whatever has taken its
# name meanwhile is left alone.
trash = Root(args["trash"], OURS, Origin(*args["origin"])) if args["trash"] else None


def settled(rel):
    path = dest.show(rel)
    if _lstat(path) is None:
        return True
    try:
        return bool(os.listdir(path))  # someone's files: it stays
    except OSError:
        return True


while True:
    try:
        done = remove_tree(trash) if trash else True
    except Kept:
        done = True  # no longer ours
    for rel in args["folders"]:
        remove_folder(dest, rel)
    # Then the folders the install made above dest, nearest first, each only
    # while it is still the very folder made.
    for path, dev, ino in args["made"]:
        st = _lstat(path)
        if st is None or (st.st_dev, st.st_ino) != (dev, ino):
            break  # no longer the folder made: the user's, and so is all above
        if not remove_folder(Root(path, MADE)):
            break
    if done and state is not None:
        for rel in args["records"]:
            try:
                remove_file(state, rel, Regular())
            except (OSError, ValueError):
                pass
        for rel in args["state"]:
            remove_folder(state, rel)  # only an empty one: another run's records stay
    if (done and all(settled(f) for f in args["folders"])) or time.monotonic() > deadline:
        break
    time.sleep(args["pause"])
'''


# Read now: by the time it is needed, the door's file itself may have been removed.
_DOOR = inspect.getsource(door)


def program():
    """The code the detached process runs: the door, then the retry loop."""
    return _DOOR + _LOOP


def arguments(dest, trash, folders, records=(), state=(), state_dir=None, seconds=SECONDS,
              pause=0.5, made=()):
    """folders: relative to dest ("" for dest itself); records and state: to state_dir;
    made: [path, dev, ino] of the folders above dest that the install made."""
    proof = hidden_names.root(trash, dest).origin if trash else None
    return json.dumps({"dest": str(dest), "trash": str(trash) if trash else None,
                       "origin": [proof.name, proof.product, proof.token] if proof else None,
                       "folders": list(folders), "records": list(records),
                       "state": list(state), "state_dir": state_dir,
                       "seconds": seconds, "pause": pause,
                       "made": [list(m) for m in made]})


def start(dest, trash, folders, records=(), state=(), state_dir=None, cwd=None,
          seconds=SECONDS, pause=0.5, python=None, made=()):
    """Starts the detached clean-up; returns its Popen, or None if it could not start."""
    argv = [python or sys.executable, "-B", "-c", program(),
            arguments(dest, trash, folders, records, state, state_dir, seconds, pause, made)]
    options = {}
    if os.name == "nt":
        # No console, its own group: our launcher's end must not end it.
        options["creationflags"] = (getattr(subprocess, "DETACHED_PROCESS", 0x8)
                                    | getattr(subprocess, "CREATE_NEW_PROCESS_GROUP", 0x200)
                                    | getattr(subprocess, "CREATE_NO_WINDOW", 0x8000000))
    else:
        options["start_new_session"] = True
    try:
        return subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                close_fds=True, **options)
    except OSError:
        return None
