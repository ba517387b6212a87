"""Entry point of the Quorvane installer backend.

This file is read by whatever Python the launcher finds, so it must stay
parseable by old Python 3 releases: no f-strings, no annotations, nothing
newer than the version check below needs. The real modules are imported
only once the version is known to be good enough.
"""
import os
import sys

REQUIRED = (3, 10)
# Beside the copy of this file that an install leaves as its uninstaller.
UNINSTALL_MODE_FILE = "uninstall-mode.json"


PACKAGE = "quorvane_backend"


def _say(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def _check_python():
    found = tuple(sys.version_info[:2])
    if found < REQUIRED:
        _say("Python %d.%d or newer is required (found %d.%d)."
             % (REQUIRED[0], REQUIRED[1], found[0], found[1]))
        sys.exit(1)


def _cannot_load(error):
    """What to say when the package does not load: whose fault, and what to do."""
    missing = getattr(error, "name", None) or ""
    technical = "%s: %s" % (type(error).__name__, error)
    if isinstance(error, ImportError) and missing and missing.split(".")[0] != PACKAGE:
        return ("The Python that runs this installer lacks part of its own library "
                "(the module %s). Repair or reinstall Python, then start the installer "
                "again.\nDetails: %s" % (missing, technical))
    return ("The installer's files are incomplete or damaged: part of it (%s) is "
            "missing or cannot be read. Download the installer again, unpack all of "
            "it, and start it from there.\nDetails: %s" % (PACKAGE, technical))


def _run():
    # The launcher starts us from its own folder, not this one.
    here = os.path.dirname(os.path.abspath(__file__))
    if here not in sys.path:
        sys.path.insert(0, here)
    argv = sys.argv[1:]
    if os.path.isfile(os.path.join(here, UNINSTALL_MODE_FILE)):
        # The uninstaller an install left: its files are removed while it runs,
        # so it writes no compiled caches beside them, whatever it was started with.
        sys.dont_write_bytecode = True
        if "--uninstall" not in argv:
            argv = ["--uninstall"] + argv
    try:
        from quorvane_backend.cli.command_line import main
    except (ImportError, SyntaxError, ValueError) as e:  # ValueError: null bytes in a file
        _say(_cannot_load(e))
        return 1
    return main(argv)


if __name__ == "__main__":
    _check_python()
    sys.exit(_run())
