"""The run's private Wine prefix: creating it through tests/wine/wine-env.sh,
running Windows programs in it and stopping its server. Wine's background
processes inherit standard output, so every Wine program writes to a file."""
import glob
import os
import shutil
import subprocess

from wait_bounds import EVENT, RUN

from . import desktop

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_ENV = os.path.join(TESTS_DIR, "wine", "wine-env.sh")
CREATE_TIMEOUT = RUN
TOOL_TIMEOUT = EVENT


class Prefix:
    def __init__(self, path, env):
        self.path = path
        self.env = env
        self.drive_c = os.path.join(path, "drive_c")
        self.desktop_keeper = None  # a desktop.Keeper, once the session has one


def _helper(path, display, command, log_path, timeout, template=None):
    env = dict(os.environ, QRV_WINEPREFIX=path, DISPLAY=display)
    if template:
        env["QRV_WINE_TEMPLATE"] = template
    env.pop("WINEDEBUG", None)
    with open(log_path, "ab") as log:
        return subprocess.run(
            ["bash", "-c", f'. "{WINE_ENV}" && {command}'], env=env,
            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            timeout=timeout).returncode


def create_prefix(path, display, template=None):
    """A fresh prefix at `path`, with the environment wine-env.sh sets: a
    copy of `template`, a prefix made once and never run in, if given."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    env_file = path + ".env"
    log_path = path + ".log"
    if os.path.exists(log_path):
        os.remove(log_path)
    status = _helper(path, display,
                     f'qrv_wine_prefix_ready && env -0 >"{env_file}"',
                     log_path, CREATE_TIMEOUT, template)
    if status != 0:
        raise RuntimeError(f"could not create the Wine prefix {path}; see {log_path}")
    with open(env_file, "rb") as f:
        pairs = [item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item]
    env = {k.decode(): v.decode() for k, v in pairs}
    env["DISPLAY"] = display
    return Prefix(path, env)


def stop_prefix(prefix):
    """Ends this prefix's server and every Wine process it runs."""
    desktop.release(prefix)
    _helper(prefix.path, prefix.env["DISPLAY"], "qrv_wine_stop",
            prefix.path + ".log", TOOL_TIMEOUT)


def stop_prefix_at(path):
    """Ends the server of the prefix at `path`, if one runs there: for a run
    that was killed before it could stop its own."""
    if os.path.isdir(path):
        _helper(path, "", "qrv_wine_stop", path + ".log", TOOL_TIMEOUT)


def wait_idle(prefix, timeout):
    """True once the prefix's server has ended, that is every Wine process
    of the prefix, within `timeout` seconds."""
    desktop.release(prefix)
    try:
        return _helper(prefix.path, prefix.env["DISPLAY"], "wineserver -w",
                       prefix.path + ".log", timeout) == 0
    except subprocess.TimeoutExpired:
        return False


def running(prefix, program):
    """The Linux ids of the live processes of this prefix that run the
    program whose file is `program`: Wine maps a program's exe into its
    process, so the process maps that very file (device and inode). The
    command line Wine shows is only what the starter wrote."""
    try:
        target = os.stat(program)
    except FileNotFoundError:
        return []
    device = f"{os.major(target.st_dev):02x}:{os.minor(target.st_dev):02x}"
    inode = str(target.st_ino)
    wanted_env = ("WINEPREFIX=" + prefix.path).encode() + b"\0"
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if wanted_env not in f.read():
                    continue
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
            with open(f"/proc/{name}/maps") as f:
                maps = [line.split(None, 5) for line in f]
        except OSError:
            continue
        # A zombie has ended.
        if stat[stat.rindex(b")") + 2:][:1] == b"Z":
            continue
        if any(len(m) > 4 and m[3] == device and m[4] == inode for m in maps):
            found.append(int(name))
    return found


def windows_path(prefix, unix_path):
    """C:\\... for a path inside the prefix's drive C."""
    relative = os.path.relpath(unix_path, prefix.drive_c)
    if relative.startswith(".."):
        raise ValueError(f"{unix_path} is not on drive C of {prefix.path}")
    return "C:\\" + ("" if relative == "." else relative.replace("/", "\\"))


def temp_folder(prefix):
    """The temporary folder Wine gives the prefix's programs, on drive C."""
    found = [p for p in glob.glob(os.path.join(prefix.drive_c, "users", "*", "Temp"))
             if os.sep + "Public" + os.sep not in p]
    if len(found) != 1:
        raise RuntimeError(f"cannot tell the prefix's temporary folder from {found}")
    return found[0]


def unix_path(prefix, path):
    """The file behind a C:\\ path of the prefix."""
    if not path[:3].upper() == "C:\\":
        raise ValueError(f"{path} is not on drive C")
    return os.path.join(prefix.drive_c, *[p for p in path[3:].split("\\") if p])


def start_program(prefix, program, args, log_path, debug=None, extra_env=None):
    """Starts a Windows program; its and Wine's output go to `log_path`."""
    desktop.hold(prefix)
    env = dict(prefix.env, **(extra_env or {}))
    if debug:
        # Debian's wine script warns that wine32 is missing unless the
        # channels start with -all; only 64-bit programs run here.
        env["WINEDEBUG"] = debug if debug.startswith("-all") else "-all," + debug
    with open(log_path, "wb") as log:
        return subprocess.Popen(["wine", program, *args], env=env,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)


def run_program(prefix, program, args, log_path, timeout=TOOL_TIMEOUT):
    process = start_program(prefix, program, args, log_path)
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise


def set_default_browser(prefix, script, log_path):
    """Makes winebrowser, the default handler for web addresses, run
    `script` with the address."""
    status = run_program(prefix, "reg", [
        "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers",
        "/d", script, "/f"], log_path)
    if status != 0:
        raise RuntimeError(f"could not set the default browser; see {log_path}")



# Dialog faces that get a CJK fallback, so text such as 测试 in a dialog's
# screenshot shows as itself rather than as boxes.
CJK_FALLBACK = "wqy-microhei.ttc,WenQuanYi Micro Hei"
LINKED_FACES = ("Tahoma", "MS Shell Dlg", "MS Shell Dlg 2", "Microsoft Sans Serif")


def link_cjk_font(prefix, log_path):
    """Gives the dialog faces a CJK fallback when the font is installed."""
    if not os.path.exists("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"):
        return
    key = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink"
    for face in LINKED_FACES:
        status = run_program(prefix, "reg", [
            "add", key, "/v", face, "/t", "REG_MULTI_SZ", "/d", CJK_FALLBACK,
            "/f"], log_path)
        if status != 0:
            raise RuntimeError(f"could not link a CJK font; see {log_path}")
