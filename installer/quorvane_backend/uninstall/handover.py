"""What an uninstall cannot delete while its own launcher runs, deleted just after.

Windows lets no one delete a running exe, nor a folder that is some
process's current folder; a per-user program may not schedule a delete at
reboot either. The uninstall moves such files out of the destination into
its trash folder beside it (a rename within the volume, which Windows
allows), and this hands the rest to a small detached Python process: it
retries every half second, for a few minutes at most, to delete the trash
(by the same link-safe walk as fs/nolinks.py, whose source it is given) and
the folders left empty, and then the installer's records. If it is killed
too, the record of the destination stays, and the next start of any of our
installers deletes the trash folder.
"""

import inspect
import json
import os
import subprocess
import sys

from ..fs import nolinks
from ..ownership import origin

SECONDS = 180.0
_LOOP = r'''
import json, sys, time
args = json.loads(sys.argv[1])
deadline = time.monotonic() + args["seconds"]


def settled(folder):
    if lstat(folder) is None:
        return True
    try:
        return bool(os.listdir(folder))  # someone's files: it stays
    except OSError:
        return True


while True:
    done = remove_tree(args["trash"], last=args["last"]) if args["trash"] else True
    for folder in args["folders"]:
        if real_dir(folder):
            try:
                os.rmdir(folder)
            except OSError:
                pass
    if done:
        for path in args["records"]:
            remove_entry(path)
        for folder in args["state"]:
            try:
                os.rmdir(folder)
            except OSError:
                break
    if (done and all(settled(f) for f in args["folders"])) or time.monotonic() > deadline:
        break
    time.sleep(args["pause"])
'''


# Read now: by the time it is needed, nolinks.py itself may have been removed.
_WALK = inspect.getsource(nolinks)


def program():
    """The code the detached process runs: the link-safe walk, then the retry loop."""
    return _WALK + _LOOP


def arguments(trash, folders, records=(), state=(), seconds=SECONDS, pause=0.5):
    return json.dumps({"trash": str(trash) if trash else None, "last": origin.NAME,
                       "folders": [str(f) for f in folders], "records": list(records),
                       "state": list(state), "seconds": seconds, "pause": pause})


def start(trash, folders, records=(), state=(), cwd=None, seconds=SECONDS, pause=0.5,
          python=None):
    """Starts the detached clean-up; returns its Popen, or None if it could not start."""
    argv = [python or sys.executable, "-B", "-c", program(),
            arguments(trash, folders, records, state, seconds, pause)]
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
