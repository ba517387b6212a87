"""backend.py --verify: whether an installed copy is still the one installed.

Names each file of ours that is missing or changed (by the SHA-256 the
marker keeps, else by size and time) and counts the user's own entries.
Writes nothing: no lock, no recovery, no record. Exit codes: 0 intact,
1 something of ours differs, 2 no install there.
"""

import os
import stat
import sys

from .. import messages
from ..fs import nolinks
from ..fs.names import fold
from ..steps import removal_plan
from ..uninstall import uninstall

INTACT, DIFFERS, NO_INSTALL = 0, 1, 2


class Report:
    def __init__(self, dest, version, ours, changed, missing, kept):
        self.dest = dest
        self.version = version
        self.ours = ours          # files the marker lists
        self.changed = changed    # of those, there but not as installed
        self.missing = missing    # of those, not there as a file
        self.kept = kept          # the user's: {"files": n, "folders": n, "links": n}


def survey(dest):
    """The Report on dest, or None when it holds no install of ours."""
    plan = removal_plan.make_plan(dest)
    if plan is None:
        return None
    present = {fold(rel) for rel in plan.files + plan.uninstaller}
    missing = [rel for rel in plan.data["files"] if fold(rel) not in present]
    kept = {"files": 0, "folders": 0, "links": 0}
    for rel in plan.kept:
        if rel.endswith("/"):
            kept["folders"] += 1
            continue
        st = nolinks.lstat(os.path.join(dest, *rel.split("/")))
        kept["links" if st is not None and nolinks.is_link(st) else "files"] += 1
    return Report(str(dest), plan.version, len(plan.data["files"]), plan.changed,
                  missing, kept)


def run(destination=None, out=None):
    out = out or sys.stdout

    def say(text):
        out.write(text + "\n")
        out.flush()

    dest = uninstall.destination(destination)
    st = nolinks.lstat(dest)
    report = survey(dest) if st is not None and stat.S_ISDIR(st.st_mode) \
        and not nolinks.is_link(st) else None
    if report is None:
        say(messages.verify_no_install(dest))
        return NO_INSTALL
    say(messages.verify_summary(report))
    for rel in report.changed:
        say("Changed: %s" % rel)
    for rel in report.missing:
        say("Missing: %s" % rel)
    say(messages.verify_users(report.kept))
    if report.changed or report.missing:
        say(messages.verify_differs(report))
        return DIFFERS
    say(messages.verify_intact(report))
    return INTACT
