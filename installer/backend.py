"""Entry point of the Quorvane installer backend.

This file is read by whatever Python the launcher finds, so it must stay
parseable by old Python 3 releases: no f-strings, no annotations, nothing
newer than the version check below needs. The real modules are imported
only once the version is known to be good enough.
"""
import os
import sys

REQUIRED = (3, 10)


def _check_python():
    found = tuple(sys.version_info[:2])
    if found < REQUIRED:
        sys.stderr.write(
            "Python %d.%d or newer is required (found %d.%d).\n"
            % (REQUIRED[0], REQUIRED[1], found[0], found[1]))
        sys.stderr.flush()
        sys.exit(1)


def _run():
    # The launcher starts us from its own folder, not this one.
    here = os.path.dirname(os.path.abspath(__file__))
    if here not in sys.path:
        sys.path.insert(0, here)
    from quorvane_backend.cli import main
    return main(sys.argv[1:])


if __name__ == "__main__":
    _check_python()
    sys.exit(_run())
