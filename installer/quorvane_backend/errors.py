"""The failures an install reports to the user in its own words."""


class InstallError(Exception):
    """A failure whose message can be shown to the user as it is."""


class Cancelled(InstallError):
    pass


class Refused(InstallError):
    """Another installer is at work on the destination."""
