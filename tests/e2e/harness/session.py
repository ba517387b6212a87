"""What every case of a run shares: the built programs, the virtual
display, the Wine prefix with its default handler, and the folder for
artefacts. Opened once by tests/e2e/run and closed there, also on failure."""
import glob
import os
import shutil

from . import browsers
from .display import start_display, stop_display
from .wine_prefix import create_prefix, link_cjk_font, stop_prefix, windows_path


class Session:
    def __init__(self, build, name):
        self.build = build
        self.launcher_exe = os.path.join(build, "QuorvaneInstaller.exe")
        fixtures = os.path.join(build, "e2e-fixtures")
        self.interpreter_exe = os.path.join(fixtures, "qrv_e2e_interpreter.exe")
        self.browser_exe = os.path.join(fixtures, "qrv_e2e_browser.exe")
        self.work = os.path.join(build, name)
        self.artefacts = os.path.join(build, name + "-artefacts")
        self.display = None
        self.prefix = None
        self.handler_addresses = None
        self.local_app_data = None


_current = None


def current():
    if _current is None:
        raise RuntimeError("no session: run the cases through tests/e2e/run")
    return _current


def _missing_programs(session):
    return [p for p in (session.launcher_exe, session.interpreter_exe,
                        session.browser_exe) if not os.path.isfile(p)]


def open_session(build, name="e2e"):
    """Starts the display and makes a fresh prefix in BUILD/NAME. Whatever
    was started is stopped again when a later step fails."""
    global _current
    session = Session(os.path.abspath(build), name)
    missing = _missing_programs(session)
    if missing:
        raise RuntimeError("not built: " + ", ".join(missing))
    shutil.rmtree(session.work, ignore_errors=True)
    shutil.rmtree(session.artefacts, ignore_errors=True)
    os.makedirs(session.work)
    os.makedirs(session.artefacts)
    try:
        session.display = start_display(os.path.join(session.work, "xvfb.log"))
        session.prefix = create_prefix(os.path.join(session.work, "prefix"),
                                       session.display.name)
        session.handler_addresses = browsers.install_default_handler(
            session.prefix, session.work, os.path.join(session.work, "reg.log"))
        link_cjk_font(session.prefix, os.path.join(session.work, "reg.log"))
        session.local_app_data = _local_app_data(session.prefix)
    except BaseException:
        close_session(session)
        raise
    _current = session
    return session


def _local_app_data(prefix):
    found = [p for p in glob.glob(os.path.join(prefix.drive_c, "users", "*", "AppData", "Local"))
             if os.sep + "Public" + os.sep not in p]
    if len(found) != 1:
        raise RuntimeError(f"cannot tell the prefix's LOCALAPPDATA from {found}")
    return windows_path(prefix, found[0])


def close_session(session):
    global _current
    if session.prefix is not None:
        stop_prefix(session.prefix)
    if session.display is not None:
        stop_display(session.display)
    _current = None
