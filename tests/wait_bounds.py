"""How long the Python tests wait for what a loaded machine may delay.

A bound is how long to wait before an event counts as missing, never how
long to wait for it: the tests go on as soon as it comes, so a generous
bound costs nothing while all is well. QRV_TEST_TIME_SCALE (a number, 1
when unset) stretches every bound, and the slack of every bound on how long
the product itself may take: 3 gives a machine three times as slow three
times the time. tests/installer, tests/e2e and tests/dist all take their
bounds from here."""
import os


def _scale():
    text = os.environ.get("QRV_TEST_TIME_SCALE", "").strip()
    if not text:
        return 1.0
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not value > 0:
        raise SystemExit(f"QRV_TEST_TIME_SCALE={text!r}: give a number above 0, such as 2")
    return value


SCALE = _scale()


def bound(seconds):
    """`seconds`, stretched by QRV_TEST_TIME_SCALE."""
    return seconds * SCALE


# A child starts and says so, a reply or a line comes, a process ends once
# it is told to or its work is done, a file appears.
EVENT = bound(60)
# A child program's whole run: an install, an uninstall, a recovery, a build.
RUN = bound(300)
