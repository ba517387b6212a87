"""What is being installed. An installer author changes this file first."""

import os
import sys
from pathlib import Path

NAME = "Quorvane"
VERSION = "1.0.0"
PUBLISHER = "The Quorvane team"

# Identifies our own earlier installs, so only those may be replaced.
PRODUCT_ID = "quorvane"
MARKER_FILE = ".quorvane-install.json"

PACKAGE_DIR = Path(__file__).resolve().parent
INSTALLER_DIR = PACKAGE_DIR.parent
PAYLOAD_DIR = INSTALLER_DIR / "payload"
UI_DIR = INSTALLER_DIR / "ui"


def default_destination(environ=None, platform=None):
    """Per-user folder: no elevation needed, nothing shared is touched."""
    environ = os.environ if environ is None else environ
    platform = sys.platform if platform is None else platform
    if platform.startswith("win"):
        base = environ.get("LOCALAPPDATA") or os.path.join(
            os.path.expanduser("~"), "AppData", "Local")
        return os.path.join(base, "Programs", NAME)
    data = environ.get("XDG_DATA_HOME")
    if not data or not os.path.isabs(data):
        data = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data, PRODUCT_ID)
