"""What every case of a run shares: the built programs, the virtual
display, the Wine prefix with its default handler, and the folder for
artefacts. Opened once by tests/e2e/run and closed there, also on failure."""
import glob
import os
import shutil

from . import browsers, desktop
from .broker import Broker
from .display import Display, start_display, stop_display
from .wine_prefix import create_prefix, link_cjk_font, stop_prefix, windows_path


class Session:
    def __init__(self, build, name, dist=None, artefacts=None):
        self.build = build
        self.launcher_exe = os.path.join(build, "QuorvaneInstaller.exe")
        fixtures = os.path.join(build, "e2e-fixtures")
        self.interpreter_exe = os.path.join(fixtures, "qrv_e2e_interpreter.exe")
        self.browser_exe = os.path.join(fixtures, "qrv_e2e_browser.exe")
        self.interpreter_relay_exe = os.path.join(fixtures, "qrv_e2e_interpreter_relay.exe")
        self.browser_relay_exe = os.path.join(fixtures, "qrv_e2e_browser_relay.exe")
        self.dialog_text_exe = os.path.join(fixtures, "qrv_e2e_dialog_text.exe")
        # Windows' own readers of the shortcuts and the Apps & features entry.
        self.shell_link_exe = os.path.join(fixtures, "qrv_e2e_shell_link.exe")
        self.main_program_exe = os.path.join(fixtures, "qrv_e2e_main_program.exe")
        self.uninstall_entries_exe = os.path.join(fixtures, "qrv_e2e_uninstall_entries.exe")
        self.desktop_keeper_exe = os.path.join(fixtures, "qrv_e2e_desktop_keeper.exe")
        # The shippable folder `make dist` lays out, for the whole-installer cases.
        self.dist = os.path.abspath(dist) if dist else None
        self.broker = None
        self.work = os.path.join(build, name)
        self.artefacts = artefacts or os.path.join(build, name + "-artefacts")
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
    programs = (session.launcher_exe, session.interpreter_exe, session.browser_exe,
                session.interpreter_relay_exe, session.browser_relay_exe,
                session.dialog_text_exe, session.shell_link_exe,
                session.main_program_exe, session.uninstall_entries_exe,
                session.desktop_keeper_exe)
    missing = [p for p in programs if not os.path.isfile(p)]
    if session.dist is not None and not os.path.isfile(
            os.path.join(session.dist, "QuorvaneInstaller.exe")):
        missing.append(session.dist)
    return missing


def open_session(build, name="e2e", dist=None, display=None, artefacts=None):
    """Starts the display (or takes the one named by `display`), the relays'
    broker, and makes a fresh prefix in BUILD/NAME. Artefacts go to a fresh
    BUILD/NAME-artefacts, or into `artefacts`, which sessions side by side
    share and the caller empties. Whatever was started is stopped again
    when a later step fails."""
    global _current
    session = Session(os.path.abspath(build), name, dist, artefacts)
    missing = _missing_programs(session)
    if missing:
        raise RuntimeError("not built: " + ", ".join(missing))
    shutil.rmtree(session.work, ignore_errors=True)
    if artefacts is None:
        shutil.rmtree(session.artefacts, ignore_errors=True)
    os.makedirs(session.work)
    os.makedirs(session.artefacts, exist_ok=True)
    try:
        session.display = (Display(None, display) if display else
                           start_display(os.path.join(session.work, "xvfb.log")))
        session.broker = Broker(session.display.name, os.path.join(session.work, "home"))
        # The fresh prefix the Windows tests start from too.
        session.prefix = create_prefix(os.path.join(session.work, "prefix"),
                                       session.display.name,
                                       os.path.join(session.build, "wine-template"))
        session.prefix.desktop_keeper = desktop.Keeper(
            session.desktop_keeper_exe, os.path.join(session.work, "desktop-keeper.log"))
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
    if session.broker is not None:
        session.broker.close()
    if session.display is not None and session.display.process is not None:
        stop_display(session.display)
    _current = None
