"""What the installer and the uninstall say to the user, in one place.

The install, the uninstall, the page's jobs and the unattended runs raise or
print these; each text names the folder the user chose, never our hidden
names beside it.
"""

import errno
import os

from . import product
from .errors import InstallError, system_words
from .fs.copying import Interfered
from .ownership import hidden_names

# The page names this many of the user's files and of our changed ones.
SHOWN = 5

_WIN_SHARING_VIOLATION = (32, 33)


def busy_message(dest):
    return ("Another installer is already installing into %s. Wait until it has "
            "finished, then try again." % dest)


def not_writable_message(dest):
    if os.path.lexists(dest):
        return ("The parent folder %s is not writable. The installer prepares the new "
                "files there, beside %s, before moving them into place. Choose a folder "
                "whose parent folder you can write to." % (dest.parent, dest))
    return "You may not create the folder %s. Choose a folder you can write to." % dest


def held_message(dest, what):
    return ("%s in %s cannot be %s while programs are using its files. Close them, then "
            "try again. Setup does not close them for you." % (product.NAME, dest, what))


def lock_in_the_way_message(dest, err):
    return ("The installer cannot lock %s for itself: %s is in the way of its lock file "
            "(it is %s). Move that away, or choose another folder."
            % (dest, err.path, err.what))


def lock_failed_message(dest):
    return ("The installer cannot make its lock file beside %s. Choose a folder you can "
            "write to." % dest)


def os_failure(err, path=None):
    """The InstallError for err: plain words and what to do, the system's words apart."""
    return InstallError(describe_os_error(err, path), system_words(err))


def describe_os_error(err, path=None):
    if isinstance(err, Interfered):
        return ("Another program changed the folder the installer was preparing beside "
                "%s, so nothing was installed. Try again." % err.shown)
    where = err.filename or path
    if path is not None and (where is None or hidden_names.is_internal(where)):
        where = path  # the user knows the destination, not our hidden names
    winerror = getattr(err, "winerror", None)
    if winerror in _WIN_SHARING_VIOLATION:
        return "%s is in use by another program. Close it and try again." % where
    code = err.errno
    if code in (errno.EACCES, errno.EPERM):
        return "You may not change %s. Choose a folder you can write to." % where
    if code in (errno.ENOSPC, getattr(errno, "EDQUOT", errno.ENOSPC)):
        return ("Not enough disk space to install into %s. "
                "Free some space or choose another drive." % (path or where))
    if code in (errno.ENOTDIR, errno.EEXIST):
        return ("Part of the path %s is a file, not a folder. Choose another folder."
                % where)
    if code == errno.EROFS:
        return "%s is on a read-only drive. Choose a folder on another drive." % where
    if code == errno.ENAMETOOLONG:
        return "The path %s is too long. Choose a shorter folder name." % where
    return ("%s could not be installed into %s. Try again, or choose another folder."
            % (product.NAME, where))


def not_installed_message(dest):
    return ("%s is not installed in %s: nothing there to uninstall. Check the folder's "
            "path." % (product.NAME, dest))


def restored_message(dest):
    return ("An earlier install in %s had been left half-replaced by an installer that "
            "stopped; it was put back as it was." % dest)


def left_message(dest, count):
    return ("%d of your own files from an earlier install of %s are still kept beside it, "
            "since they could not be moved (a program may have them open). Close it and "
            "run the installer again to bring them back." % (count, dest))


def uninstalled_message(dest):
    return ("An uninstall of %s that had been cut short was finished; your own files "
            "there were kept." % dest)


def recovery_notes(dest, outcome):
    """What the user is told of the clear-up after a killed run in dest."""
    notes = []
    if outcome.restored:
        notes.append(restored_message(dest))
    if outcome.left:
        notes.append(left_message(dest, len(outcome.left)))
    if outcome.uninstalled:
        notes.append(uninstalled_message(dest))
    return notes


def _some(names):
    more = " and %d more" % (len(names) - SHOWN) if len(names) > SHOWN else ""
    return ", ".join(names[:SHOWN]) + more


def kept_text(outcome):
    if outcome.dest_gone:
        return "Nothing is left in %s." % outcome.dest
    return "Your own files stay in %s: %s." % (outcome.dest, _some(outcome.kept))


def changed_text(outcome):
    if not outcome.changed:
        return ""
    return ("Files of %s that had been changed since the install were removed too, as "
            "they were part of it: %s." % (product.NAME, _some(outcome.changed)))


def replaced_changed_text(changed):
    return ("Files of %s that had been changed since the earlier install were replaced "
            "by the new version's: %s." % (product.NAME, _some(changed)))


def held_text(outcome):
    return ("%d files of %s are in use by a program and were not removed: close it and "
            "run the uninstall again (%s)." % (len(outcome.held), product.NAME,
                                               ", ".join(outcome.held[:SHOWN])))


PAYLOAD_UNCHECKED = ("This installer's files were not checked: it has no payload "
                     "manifest (an author's own copy, not a download).")


def payload_damaged(what):
    return ("The installer's files are damaged or incomplete: %s. "
            "Download the installer again." % what)


def payload_file_missing(shown):
    return "%s is missing" % shown


def payload_file_size(shown):
    return "%s does not have the size it was shipped with" % shown


def payload_file_changed(shown):
    return "%s is not the file that was shipped" % shown


def payload_file_extra(shown):
    return "%s was not shipped with it" % shown


def payload_unreadable(shown, error):
    return "%s cannot be read (%s)" % (shown, getattr(error, "strerror", None) or error)


def manifest_not_a_file(shown):
    return "%s is not a plain file" % shown


def manifest_unreadable(shown):
    return "%s is cut short or was changed" % shown


def verify_no_install(dest):
    return "No install: %s holds no install of %s." % (dest, product.NAME)


def verify_summary(report):
    return ("%s %s in %s: %d files of ours, %d changed, %d missing."
            % (product.NAME, report.version or "(unknown version)", report.dest,
               report.ours, len(report.changed), len(report.missing)))


def verify_users(kept):
    return ("The user's own entries there: %d files, %d folders, %d links."
            % (kept["files"], kept["folders"], kept["links"]))


def verify_differs(report):
    return ("Differs: %d files of %s are not as installed. Run the installer again to "
            "repair it." % (len(report.changed) + len(report.missing), product.NAME))


def verify_intact(report):
    return "Intact: every file of %s is as installed." % product.NAME
