"""Browser stand-ins at the install paths the launcher looks at, and the
default handler: winebrowser running a script that records the address."""
import os
import shutil

from .wine_prefix import set_default_browser, unix_path

# The machine-wide candidates, in the launcher's order.
MACHINE_WIDE = (
    "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
    "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
    "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
    "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
)
PER_USER = (
    "Microsoft\\Edge\\Application\\msedge.exe",
    "Google\\Chrome\\Application\\chrome.exe",
)
EDGE = MACHINE_WIDE[0]

HANDLER_SCRIPT = """#!/bin/sh
# winebrowser runs this with the address it was given.
printf '%s\\n' "$1" >>"{log}"
"""


def candidate_paths(prefix, local_app_data):
    per_user = [local_app_data + "\\" + p for p in PER_USER]
    return [unix_path(prefix, p) for p in (*MACHINE_WIDE, *per_user)]


def remove_browsers(prefix, local_app_data):
    """No browser anywhere the launcher looks, and no old records."""
    for path in candidate_paths(prefix, local_app_data):
        for leftover in (path, path + ".record", path + ".hold", path + ".watch"):
            if os.path.isfile(leftover):
                os.remove(leftover)


def install_browser(prefix, windows_exe, stand_in_exe, hold_ms=None, watch=None):
    """With `hold_ms`, the stand-in keeps a file of its profile open until
    that long after the backend has ended; with `watch`, a Windows path, it
    records at its start whether something is there."""
    path = unix_path(prefix, windows_exe)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copyfile(stand_in_exe, path)
    if os.path.exists(path + ".record"):
        os.remove(path + ".record")
    if hold_ms is not None:
        with open(path + ".hold", "w") as f:
            f.write(str(hold_ms))
    elif os.path.exists(path + ".hold"):
        os.remove(path + ".hold")
    if watch is not None:
        with open(path + ".watch", "w", encoding="utf-8") as f:
            f.write(watch)
    elif os.path.exists(path + ".watch"):
        os.remove(path + ".watch")
    return path + ".record"


def install_default_handler(prefix, folder, log_path):
    """Points winebrowser at a script that appends each address it gets
    to a file; returns that file's path."""
    script = os.path.join(folder, "default-handler")
    addresses = os.path.join(folder, "default-handler.addresses")
    with open(script, "w") as f:
        f.write(HANDLER_SCRIPT.format(log=addresses))
    os.chmod(script, 0o755)
    set_default_browser(prefix, script, log_path)
    return addresses


def handled_addresses(addresses_file):
    if not os.path.exists(addresses_file):
        return []
    with open(addresses_file, encoding="utf-8") as f:
        return f.read().splitlines()


def clear_handled_addresses(addresses_file):
    if os.path.exists(addresses_file):
        os.remove(addresses_file)
