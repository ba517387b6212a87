"""The failures an install reports to the user in its own words.

Each message says in plain words what is wrong and what to do; the system's
own words, when there are any, travel apart as `detail`, which the page
and the unattended output show as a "Details:" line after it.
"""


class InstallError(Exception):
    """A failure whose message can be shown to the user as it is."""

    def __init__(self, message, detail=None):
        super().__init__(message)
        self.detail = detail


class Cancelled(InstallError):
    pass


class Refused(InstallError):
    """Refused before anything was changed: the input, or what is there, does not do."""


class Busy(Refused):
    """Another installer of ours is at work on the destination (it holds the lock)."""


class Held(InstallError):
    """Programs hold files of the folder; nothing was changed. holders: [Holder]."""

    def __init__(self, message, holders):
        super().__init__(message)
        self.holders = list(holders)


def system_words(err):
    """The system's own words for err, with the file they are about."""
    if not isinstance(err, OSError):
        return str(err)
    words = err.strerror or str(err)
    return "%s (%s)" % (words, err.filename) if err.filename else words
