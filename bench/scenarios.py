"""One function per measured run: each sets up a fresh folder in the
prefix, runs the launcher or a baseline there, and returns seconds (or
other figures) taken from the stand-ins' records, all on the prefix's
clock."""
import os
import shutil
import struct
import time

from harness import browsers, case_folder, records
from harness.case_base import ADDRESS
from harness.launcher_run import start_launcher, stop_launcher, wait_exit
from harness.wine_prefix import run_program, temp_folder, windows_path

RECORD_TIMEOUT = 30
# The backend lingers a little after the ready line, as a real one would,
# so the launcher does not end before the browser is seen starting.
LINGER = "sleep 300"


def _prepare(session, name):
    browsers.remove_browsers(session.prefix, session.local_app_data)
    record = browsers.install_browser(session.prefix, browsers.EDGE, session.browser_exe)
    folder = case_folder.make_case_folder(session.prefix, name, session.launcher_exe)
    return folder, record


def _launcher_run(session, name, script, exit_timeout=60, record_timeout=RECORD_TIMEOUT):
    """Runs the launcher with `script` for py; (py's record, the browser's)."""
    folder, browser_record = _prepare(session, name)
    case_folder.add_interpreter(folder, "py", script, session.interpreter_exe)
    run = start_launcher(session, folder, "bench-" + name)
    try:
        shown = records.wait_for_key(browser_record, "start_time", record_timeout)
        code = wait_exit(run, exit_timeout)
    finally:
        stop_launcher(run)
    if shown is None or code != 0:
        raise RuntimeError(f"{name}: no browser or exit {code}; see {run.log_path}")
    return case_folder.interpreter_record(folder, "py"), shown


def _ready(before=(), after=(LINGER,)):
    return [*before, "mark ready_time", "out QRV_INSTALLER_READY " + ADDRESS, *after, "exit 0"]


def _baseline_run(session, name, exe, interpreter_script=None):
    folder, browser_record = _prepare(session, name)
    program = os.path.join(folder.path, os.path.basename(exe))
    shutil.copyfile(exe, program)
    if interpreter_script is not None:
        case_folder.add_interpreter(folder, "python", interpreter_script,
                                    session.interpreter_exe)
    log = os.path.join(session.artefacts, name + ".log")
    code = run_program(session.prefix, folder.windows + "\\" + os.path.basename(exe),
                       [browsers.EDGE], log)
    shown = records.wait_for_key(browser_record, "start_time", RECORD_TIMEOUT)
    if shown is None or code != 0:
        raise RuntimeError(f"{name}: no browser or exit {code}; see {log}")
    stem = os.path.splitext(program)[0]
    return records.read_record(stem + ".record"), shown, folder


def ready_to_browser(session):
    backend, shown = _launcher_run(session, "ready-to-browser", _ready())
    return records.seconds_between(backend, "ready_time", shown, "start_time")


def ready_with_leftovers(session, count, files):
    """The same with `count` profiles of earlier launchers in the temporary
    folder, `files` files each, which the launcher sweeps away."""
    temp = temp_folder(session.prefix)
    leftovers = [os.path.join(temp, f"qrv-installer-ui-{400000100 + i}") for i in range(count)]
    try:
        for leftover in leftovers:
            cache = os.path.join(leftover, "Default", "Cache")
            os.makedirs(cache)
            for i in range(files):
                open(os.path.join(cache, f"f_{i:06d}"), "w").close()
        backend, shown = _launcher_run(session, "ready-with-leftovers", _ready(), exit_timeout=300)
    finally:
        for leftover in leftovers:
            shutil.rmtree(leftover, ignore_errors=True)
    return records.seconds_between(backend, "ready_time", shown, "start_time")


def exit_with_huge_leftover(session, files):
    """With one earlier profile of `files` files in the temporary folder:
    (ready line → browser start, backend's exit → launcher's exit), in
    seconds. The launcher's exit is seen from the host, whose clock Wine's
    system time is."""
    temp = temp_folder(session.prefix)
    leftover = os.path.join(temp, "qrv-installer-ui-400000300")
    try:
        cache = os.path.join(leftover, "Default", "Cache")
        os.makedirs(cache)
        for i in range(files):
            open(os.path.join(cache, f"f_{i:06d}"), "w").close()
        folder, browser_record = _prepare(session, "exit-with-huge-leftover")
        case_folder.add_interpreter(folder, "py", _ready(), session.interpreter_exe)
        run = start_launcher(session, folder, "bench-exit-with-huge-leftover")
        try:
            shown = records.wait_for_key(browser_record, "start_time", RECORD_TIMEOUT)
            code = wait_exit(run, 300)
        finally:
            stop_launcher(run)
        if shown is None or code != 0:
            raise RuntimeError(f"huge leftover: no browser or exit {code}; see {run.log_path}")
        exited = time.time() - (time.monotonic() - run.exit_time)
        exited_filetime = (exited + 11644473600) * 1e7
        backend = case_folder.interpreter_record(folder, "py")
        window = records.seconds_between(backend, "ready_time", shown, "start_time")
        return window, (exited_filetime - int(backend["exit_time"])) / 1e7
    finally:
        shutil.rmtree(leftover, ignore_errors=True)


def ready_to_browser_baseline(session, baselines):
    own, shown, _ = _baseline_run(session, "ready-to-browser-baseline",
                                  baselines["browser_start_baseline"])
    return records.seconds_between(own, "before_browser", shown, "start_time")


def _parts(backend, shown):
    """The whole start and its parts, in seconds: up to the backend's first
    instruction, the backend's own start up to its ready line, and from there
    to the browser's first instruction."""
    return {
        "whole": records.seconds_between(backend, "parent_created", shown, "start_time"),
        "to_backend": records.seconds_between(backend, "parent_created",
                                              backend, "start_time"),
        "backend_own": records.seconds_between(backend, "start_time",
                                               backend, "ready_time"),
        "to_browser": records.seconds_between(backend, "ready_time", shown, "start_time"),
    }


def whole_start(session):
    backend, shown = _launcher_run(session, "whole-start", _ready(before=["parent_created"]))
    return _parts(backend, shown)


def whole_start_baseline(session, baselines):
    own, shown, folder = _baseline_run(session, "whole-start-baseline",
                                       baselines["start_chain_baseline"],
                                       _ready(before=["parent_created"]))
    backend = case_folder.interpreter_record(folder, "python")
    parts = _parts(backend, shown)
    # Only the chain can say when its own code began.
    parts["load"] = records.seconds_between(backend, "parent_created", own, "entered")
    return parts


def handshake(session, kib):
    """From the first byte of `kib` KiB of output before the ready line to
    the browser's start. Under Wine each one-byte read costs tens of
    microseconds, so the wait allows for a tenth of a second per KiB."""
    backend, shown = _launcher_run(session, f"handshake-{kib}",
                                   _ready(before=[f"fill {kib}"]),
                                   record_timeout=RECORD_TIMEOUT + kib / 10)
    return records.seconds_between(backend, "fill_start", shown, "start_time")


def drain(session, kib):
    """MiB/s of `kib` KiB written after the ready line, and whether all of it
    went out."""
    backend, _ = _launcher_run(session, "drain", _ready(after=[f"fill {kib}"]),
                               exit_timeout=300)
    seconds = records.seconds_between(backend, "fill_start", backend, "fill_end")
    complete = backend["fill_written"] == str(kib * 1024) and "fill_error" not in backend
    return kib / 1024 / seconds, complete


def footprint(session, drained_kib):
    """The launcher's peak working set and private bytes while it waits for
    the backend, after `drained_kib` KiB of output were drained."""
    after = [f"fill {drained_kib}"] if drained_kib else []
    backend, _ = _launcher_run(session, f"footprint-{drained_kib}",
                               _ready(after=[*after, "sleep 500", "memory", LINGER]),
                               exit_timeout=300)
    if "memory_error" in backend:
        raise RuntimeError("the launcher's memory could not be read: " + backend["memory_error"])
    return int(backend["parent_peak_working_set"]), int(backend["parent_private_bytes"])


def sweep(session, baselines, entries, runs):
    """The launcher's sweep of earlier profiles in a temporary folder of
    `entries` other files and folders, `runs` times in one process: (seconds
    of each sweep, seconds of each listing of every entry there)."""
    temp = temp_folder(session.prefix)
    made = [os.path.join(temp, f"bench-entry-{i:05d}" + (".tmp" if i % 2 else ".dir"))
            for i in range(entries)]
    folder = case_folder.make_case_folder(session.prefix, "sweep", session.launcher_exe)
    program = os.path.join(folder.path, "sweep_timing.exe")
    shutil.copyfile(baselines["sweep_timing"], program)
    try:
        for path in made:
            if path.endswith(".dir"):
                os.mkdir(path)
            else:
                open(path, "w").close()
        profile = windows_path(session.prefix, temp) + "\\qrv-installer-ui-4"
        log = os.path.join(session.artefacts, "sweep.log")
        code = run_program(session.prefix, folder.windows + "\\sweep_timing.exe",
                           [profile, str(runs)], log)
    finally:
        for path in made:
            if os.path.isdir(path):
                os.rmdir(path)
            elif os.path.exists(path):
                os.remove(path)
    record = records.read_record(os.path.join(folder.path, "sweep_timing.record"))
    if code != 0 or record is None or "done" not in record:
        raise RuntimeError(f"sweep: exit {code}; see {log}")
    if int(record["listed"]) < entries:
        raise RuntimeError(f"sweep: listed {record['listed']} of {entries} entries")
    return ([int(record[f"sweep_us_{i}"]) / 1e6 for i in range(runs)],
            [int(record[f"list_us_{i}"]) / 1e6 for i in range(runs)])


def load(session, name, exe):
    """Seconds from the probe's process creation to its first instruction."""
    folder = case_folder.make_case_folder(session.prefix, name, session.launcher_exe)
    program = os.path.join(folder.path, os.path.basename(exe))
    shutil.copyfile(exe, program)
    log = os.path.join(session.artefacts, name + ".log")
    code = run_program(session.prefix, folder.windows + "\\" + os.path.basename(exe), [], log)
    times = program + ".times"
    if code != 0 or not os.path.exists(times):
        raise RuntimeError(f"{name}: exit {code}, no times; see {log}")
    with open(times, "rb") as f:
        created, entered = struct.unpack("<QQ", f.read(16))
    return (entered - created) / 1e7
