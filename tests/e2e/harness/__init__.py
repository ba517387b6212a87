"""Runs the real launcher under Wine on a virtual display, with stand-ins
for the interpreters, the browsers and the default handler."""
import os
import sys

# How long to wait for what: tests/wait_bounds.py, shared with the other suites.
_TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if _TESTS not in sys.path:
    sys.path.append(_TESTS)
