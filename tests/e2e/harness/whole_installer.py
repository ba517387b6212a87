"""The whole installer under Wine: the folder `make dist` lays out, relays
in place of the interpreter and the browser (see broker.py), and the page
walked by the driver (tests/e2e/driver) over the browser's debugging port."""
import glob
import json
import os
import shutil
import signal
import subprocess

from wait_bounds import RUN, bound

from . import browsers, process_groups, records
from .case_folder import CaseFolder
from .wine_prefix import run_program

DRIVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "driver", "drive.mjs")
DRIVER_TIMEOUT = RUN
READY_PREFIX = b"QRV_INSTALLER_READY "
PROFILE_STEM = "qrv-installer-ui-"


def make_folder(session, name, interpreters, without_package=False):
    """A copy of the dist folder in the prefix's drive C with the interpreter
    relay as each of `interpreters` ("py", "python") beside the launcher.
    `without_package` leaves out the backend's package, so its import fails."""
    path = os.path.join(session.prefix.drive_c, "e2e", name)
    shutil.rmtree(path, ignore_errors=True)
    shutil.copytree(session.dist, path)
    if without_package:
        shutil.rmtree(os.path.join(path, "installer", "quorvane_backend"))
    for interpreter in interpreters:
        shutil.copyfile(session.interpreter_relay_exe,
                        os.path.join(path, interpreter + ".exe"))
    return CaseFolder(session.prefix, path)


def install_browser_relay(session, windows_exe=browsers.EDGE):
    browsers.remove_browsers(session.prefix, session.local_app_data)
    browsers.install_browser(session.prefix, windows_exe, session.browser_relay_exe)
    return windows_exe


def clear_profiles(session):
    """Wine's pids start again after the prefix's server ends, so a profile
    name an earlier run left behind can come again."""
    users = os.path.join(session.prefix.drive_c, "users", "*")
    for temp in (os.path.join(users, "Temp"), os.path.join(users, "AppData", "Local", "Temp")):
        for leftover in glob.glob(os.path.join(temp, PROFILE_STEM + "*")):
            shutil.rmtree(leftover, ignore_errors=True)


def profile_of(backend):
    """The profile the launcher names, from what its backend's relay saw:
    its temp folder and its parent, the launcher."""
    return backend.request["temp"] + PROFILE_STEM + backend.request["parent_pid"]


def ready_address(output):
    for line in bytes(output).split(b"\n"):
        if line.startswith(READY_PREFIX):
            return line[len(READY_PREFIX):].rstrip(b"\r").decode()
    return None


def run_driver(session, browser, artefacts, mode, destination=None):
    """Walks the page; the report as a dict, with "error" when it failed."""
    report_path = os.path.join(artefacts, "page-report.json")
    args = ["node", DRIVER, "--cdp", str(browser.cdp_port),
            "--display", session.display.name, "--shots",
            os.path.join(artefacts, "screenshots"), "--report", report_path,
            "--mode", mode]
    if destination is not None:
        args += ["--destination", destination]
    with open(os.path.join(artefacts, "driver.log"), "wb") as log:
        try:
            subprocess.run(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                           timeout=DRIVER_TIMEOUT)
        except subprocess.TimeoutExpired:
            return {"error": f"the driver took over {DRIVER_TIMEOUT:.0f} s", "steps": []}
    if not os.path.exists(report_path):
        return {"error": "the driver wrote no report; see driver.log", "steps": []}
    with open(report_path, encoding="utf-8") as f:
        return json.load(f)


def kill_relay(relayed):
    """Kills the Wine process of a relay outright, as a crash would; the pids
    it killed."""
    pids = records.poll(lambda: process_groups.socket_owners(relayed.peer_port), bound(5))
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    return pids


def dialog_text(session, artefacts, title="Quorvane Installer"):
    """The whole text of the message box titled `title`, or None."""
    out = os.path.join(artefacts, "dialog-text.txt")
    if os.path.exists(out):
        os.remove(out)
    # Wine's drive Z is the Linux root.
    status = run_program(session.prefix, session.dialog_text_exe,
                         [title, "Z:" + out.replace("/", "\\")],
                         os.path.join(artefacts, "dialog-text.log"))
    if status != 0 or not os.path.exists(out):
        return None
    with open(out, "rb") as f:
        return f.read().decode("utf-8")


def run_straight(broker, backend, timeout=RUN):
    """What the backend's program writes when run straight on Linux, as the
    broker ran it: the text a relayed failure must bring to the dialog."""
    result = subprocess.run(backend.argv, cwd=backend.request["unix_cwd"],
                            env=broker.environment(backend.request),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=timeout)
    return result.stdout.decode("utf-8")


def write_report(folder, report, broker):
    """`report` with what the broker saw of each relay, as folder/report.json;
    times are seconds from the program's start."""
    def since(relayed, moment):
        if moment is None or relayed.start_time is None:
            return None
        return round(moment - relayed.start_time, 3)
    report = dict(report, refused_links=broker.refused, relayed=[{
        "kind": r.kind, "request": r.request, "argv": r.argv,
        "exit_code": r.exit_code, "error": r.error,
        "profile_existed": r.profile_existed, "cdp_port": r.cdp_port,
        "seconds_to_exit": since(r, r.exit_time),
        "seconds_to_release": since(r, r.released_time),
        "seconds_to_relay_gone": since(r, r.relay_gone_time),
    } for r in broker.of_kind("interpreter") + broker.of_kind("browser")])
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "report.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(report, f, indent=2, ensure_ascii=False, default=str)
        f.write("\n")
    return path
