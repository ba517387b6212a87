"""Shared helpers: start the real backend as the launcher does and talk to it."""

import atexit
import http.client
import json
import os
import re
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock
from pathlib import Path

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parents[1]
INSTALLER = ROOT / "installer"
BACKEND = INSTALLER / "backend.py"
PAYLOAD = INSTALLER / "payload"
PREFIX = b"QRV_INSTALLER_READY "

if str(INSTALLER) not in sys.path:
    sys.path.insert(0, str(INSTALLER))
# The wait bounds, shared with the other suites, sit in tests/.
if str(ROOT / "tests") not in sys.path:
    sys.path.append(str(ROOT / "tests"))
from wait_bounds import EVENT, RUN, bound  # noqa: E402,F401

from quorvane_backend import product  # noqa: E402  (the path first)
from quorvane_backend.fs import door  # noqa: E402
from quorvane_backend.ownership import marker  # noqa: E402
from quorvane_backend.system import entry, setup_steps  # noqa: E402
from fake_winreg import FakeWinreg  # noqa: E402

# Installs made in this process write shortcuts and records into the home
# folder: give them one of their own, never the real one.
_HOME = tempfile.TemporaryDirectory(prefix="qrv-test-home-")
os.environ["HOME"] = _HOME.name
for _name in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_DESKTOP_DIR", "APPDATA",
              "LOCALAPPDATA", "USERPROFILE"):
    os.environ.pop(_name, None)

# Installs run in this process keep their per-user records here, not in the
# real home folder.
_STATE = tempfile.TemporaryDirectory(prefix="qrv-test-state-")
os.environ["XDG_STATE_HOME"] = _STATE.name


def run_python(code, *args, env=None, timeout=RUN, cwd=None):
    """Runs code as `python -c code INSTALLER ARGS...` would; no stdin, one output.

    The code finds the backend's package in sys.argv[1]; the answer is a
    CompletedProcess with text output. The run is a fork of a process that
    has imported the backend already (tests/installer/zygote.py says what
    that rests on): a test that needs a fresh interpreter, another user or
    the backend's own start runs subprocess itself.
    """
    argv = [str(INSTALLER), *map(str, args)]
    env = dict(os.environ if env is None else env)
    returncode, output = _zygote().run(code, argv, env, str(cwd or os.getcwd()), timeout)
    return subprocess.CompletedProcess([sys.executable, "-c", code, *argv], returncode,
                                       output)


class _Zygote:
    """The test process's link to its fork server, started on first use."""

    def __init__(self):
        self._lock = threading.Lock()
        here, self._channel = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            # Its own output only says why it failed, on our stderr.
            self.proc = subprocess.Popen(
                [sys.executable, str(TESTS / "zygote.py"), str(INSTALLER),
                 str(here.fileno())], pass_fds=[here.fileno()], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, env=dict(os.environ, PYTHONUTF8="1"))
        finally:
            here.close()

    def close(self):
        """Ends it once its runs are done, and waits: their time is counted as ours."""
        self._channel.close()
        try:
            self.proc.wait(RUN)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def run(self, code, argv, env, cwd, timeout):
        """(exit code, output) of one run; TimeoutExpired, the run killed, past timeout."""
        out_r, out_w = os.pipe()
        mine, theirs = socket.socketpair()
        try:
            with self._lock:
                socket.send_fds(self._channel, [b"r"], [out_w, theirs.fileno()])
        finally:
            os.close(out_w)
            theirs.close()
        with mine, open(out_r, "rb") as out:
            umask = os.umask(0o022)
            os.umask(umask)
            request = json.dumps({"code": code, "argv": argv, "env": env, "cwd": cwd,
                                  "umask": umask}).encode("utf-8")
            mine.sendall(len(request).to_bytes(8, "big") + request)
            output, ended = _read_until(out, time.monotonic() + timeout)
            if ended:
                # Its output has ended; its exit follows at once.
                mine.settimeout(max(1.0, ended - time.monotonic()))
            try:
                answer = mine.makefile("rb").readline() if ended else b""
            except OSError:
                answer = b""
            text = output.decode("utf-8", "replace")
            if not answer.strip():
                # Closing our end kills it, as subprocess.run does past its timeout.
                raise subprocess.TimeoutExpired([sys.executable, "-c", code, *argv], timeout,
                                                output=text)
        return int(answer), text


def _read_until(out, deadline):
    """All that comes on out until its end: (bytes, deadline), or (bytes, None) past it."""
    chunks = []
    fd = out.fileno()
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return b"".join(chunks), None
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return b"".join(chunks), deadline
        chunks.append(chunk)


_ZYGOTE = []
_ZYGOTE_LOCK = threading.Lock()


def _zygote():
    with _ZYGOTE_LOCK:
        if not _ZYGOTE or _ZYGOTE[0].proc.poll() is not None:
            if not _ZYGOTE:
                atexit.register(_end_zygote)
            _ZYGOTE[:] = [_Zygote()]
        return _ZYGOTE[0]


def _end_zygote():
    for zygote in _ZYGOTE:
        zygote.close()


def launcher_env(home):
    env = dict(os.environ, PYTHONUTF8="1", PYTHONIOENCODING="utf-8", HOME=str(home))
    env.pop("XDG_DATA_HOME", None)
    env.pop("XDG_STATE_HOME", None)
    return env


def _close_stdin():
    os.close(0)


def run_backend(*args, timeout=RUN, cwd=None):
    """Runs the backend to its end; returns (exit code, combined output bytes)."""
    with tempfile.TemporaryDirectory() as home:
        p = subprocess.run([sys.executable, "-u", str(BACKEND), *args],
                           cwd=str(cwd or ROOT), env=launcher_env(home),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           preexec_fn=_close_stdin, timeout=timeout)
    return p.returncode, p.stdout


class Backend:
    """A backend process started like the launcher does: no stdin at all, one pipe."""

    def __init__(self, *args, cwd=None, home=None, read_all=True, python=None):
        self.read_all = read_all  # False: stop reading after the ready line
        self._tmp = tempfile.TemporaryDirectory()
        self.home = Path(home or self._tmp.name)
        # python: what follows "python -u" instead of the backend script
        self.proc = subprocess.Popen(
            [sys.executable, "-u", *(python or [str(BACKEND)]), *args],
            cwd=str(cwd or ROOT), env=launcher_env(self.home),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=_close_stdin)
        self.lines = []
        self._ready = threading.Event()
        self.url = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            if line.startswith(PREFIX) and self.url is None:
                self.url = line[len(PREFIX):].rstrip(b"\n").decode("ascii")
                self._ready.set()
                if not self.read_all:
                    return
        self._ready.set()

    def wait_ready(self, timeout=EVENT):
        if not self._ready.wait(timeout) or self.url is None:
            raise AssertionError("backend not ready:\n" + self.output())
        return self.url

    @property
    def port(self):
        return int(self.url.split(":")[2].split("/")[0])

    @property
    def token(self):
        return self.url.split("token=", 1)[1]

    def output(self):
        return b"".join(self.lines).decode("utf-8", "replace")

    def wait(self, timeout=EVENT):
        rc = self.proc.wait(timeout)
        self._reader.join(EVENT)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(EVENT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(EVENT)
        self.proc.stdout.close()
        self._tmp.cleanup()

    def request(self, method, path, headers=None, body=None, host=None, raw=None,
                answer_headers=None):
        """One raw request, so tests can send any Host or Origin they like.

        host=None sends our own address; host=False sends no Host at all;
        raw is a body sent as JSON exactly as given; answer_headers, a dict,
        receives the response's headers.
        """
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=EVENT)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            if host is None:
                host = "127.0.0.1:%d" % self.port
            if host is not False:
                conn.putheader("Host", host)
            data = raw
            if body is not None:
                data = json.dumps(body).encode("utf-8")
            if data is not None:
                conn.putheader("Content-Type", "application/json")
                conn.putheader("Content-Length", str(len(data)))
            for k, v in (headers or {}).items():
                conn.putheader(k, v)
            conn.endheaders(data)
            res = conn.getresponse()
            if answer_headers is not None:
                answer_headers.update(res.getheaders())
            return res.status, res.read()
        finally:
            conn.close()

    def api(self, method, path, body=None, raw=None, **extra):
        headers = {"X-Quorvane-Token": self.token}
        if method != "GET":
            headers["Origin"] = "http://127.0.0.1:%d" % self.port
        headers.update(extra)
        status, data = self.request(method, path, headers, body, raw=raw)
        return status, json.loads(data) if data else None

    def wait_output(self, text, timeout=EVENT):
        """The output once it holds `text`."""
        deadline = time.monotonic() + timeout
        while text not in self.output():
            if time.monotonic() >= deadline:
                raise AssertionError("%r never came:\n%s" % (text, self.output()))
            time.sleep(0.05)
        return self.output()

    def wait_copying(self, timeout=EVENT):
        """The state once the install has begun to copy a file: its staging folder is made."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            _, info = self.api("GET", "/api/info")
            if info["state"]["file"]:
                return info["state"]
            time.sleep(0.05)
        raise AssertionError("the install never began to copy:\n" + self.output())

    def wait_state(self, reached, what, timeout=RUN):
        """The page's state once reached(state) holds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            _, info = self.api("GET", "/api/info")
            if reached(info["state"]):
                return info["state"]
            time.sleep(0.05)
        raise AssertionError("install never reached %s" % (what,))

    def wait_phase(self, phases, timeout=RUN):
        return self.wait_state(lambda state: state["phase"] in phases, phases, timeout)


class SharedBackend(unittest.TestCase):
    """One backend for all tests of the class, as the launcher starts it."""

    @classmethod
    def setUpClass(cls):
        cls.b = Backend()
        cls.b.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()


class Clock:
    """A clock that moves only when a test says so."""

    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


UNINSTALLER_PREFIX = "Uninstall/"


def leftovers(parent):
    """Hidden entries of an install that must never stay behind."""
    return sorted(p.name for p in Path(parent).iterdir()
                  if any(k in p.name for k in (".staging-", ".old-", ".trash-", ".lock")))


def payload_files(folder):
    """Files by relative path; an installed uninstaller (test_uninstall checks it) left out."""
    folder = Path(folder)
    return {rel: p.read_bytes() for p in folder.rglob("*") if p.is_file()
            for rel in [p.relative_to(folder).as_posix()]
            if not rel.startswith(UNINSTALLER_PREFIX)}


class Unprivileged:
    """Runs Python code as a user without root's powers, on a copy of the backend it can read.

    As root that user is nobody (root may write anywhere, so faults of
    permission only show as someone else); otherwise it is us.
    """

    def __init__(self, test, root):
        """root: a new folder of ours; the user must be able to reach its parent."""
        self.root = Path(root)
        self.user, self.python = None, sys.executable
        if os.geteuid() == 0:
            # Our own interpreter may sit under /root, out of nobody's reach.
            self.user, self.python = "nobody", "/usr/bin/python3"
            if not os.access(self.python, os.X_OK):
                test.skipTest("no system python3 to run as nobody")
        self.root.mkdir(parents=True, exist_ok=True)
        os.chmod(self.root, 0o755)
        self.installer = self.root / "readable"
        shutil.copytree(INSTALLER / "quorvane_backend", self.installer / "quorvane_backend",
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copytree(PAYLOAD, self.installer / "payload")
        shutil.copytree(INSTALLER / "ui", self.installer / "ui")
        shutil.copy(INSTALLER / "backend.py", self.installer)
        for folder, _, _ in os.walk(self.installer):
            os.chmod(folder, 0o755)
        self.state = self.root / "state"
        self.state.mkdir()
        self.own(self.state)
        # Installs write shortcuts under the home folder: one that user owns.
        self.home = self.root / "home"
        self.home.mkdir()
        self.own(self.home)

    def workspace(self, name="work"):
        """A new folder that user owns, to install into."""
        folder = self.root / name
        folder.mkdir()
        self.own(folder)
        return folder

    def own(self, path):
        """Hands path (and all in it) to that user."""
        if self.user is None:
            return
        import pwd
        entry = pwd.getpwnam(self.user)
        for folder, dirs, files in os.walk(path):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                os.chown(name, entry.pw_uid, entry.pw_gid, follow_symlinks=False)

    def run(self, code, *args, env=None, timeout=RUN):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", XDG_STATE_HOME=str(self.state),
                   HOME=str(self.home), **(env or {}))
        return subprocess.run([self.python, "-c", code, str(self.installer), *map(str, args)],
                              user=self.user, cwd="/", env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                              timeout=timeout, text=True)


def shipped_installer(folder):
    """A copy of installer/ as `make dist` ships it: the payload with its manifest."""
    folder = Path(folder)
    for part in ("quorvane_backend", "ui", "payload"):
        shutil.copytree(INSTALLER / part, folder / part,
                        ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(BACKEND, folder / "backend.py")
    big = folder / "payload" / "share" / "data.bin"
    big.write_bytes(os.urandom(3 << 20))  # more than one read of the check
    subprocess.run([sys.executable, str(ROOT / "tools" / "payload_manifest.py"),
                    str(folder / "payload"), str(folder / "payload-manifest.txt")],
                   check=True)
    return folder


def scratch(test):
    """A new empty folder for one test, removed after it, as a Path."""
    tmp = tempfile.TemporaryDirectory()
    test.addCleanup(tmp.cleanup)
    return Path(tmp.name)


def write_tree(root, files):
    for rel, data in files.items():
        path = Path(root, rel)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def write_payload(folder, files):
    """files: {relative path: (bytes, mode)}."""
    for rel, (data, mode) in files.items():
        path = Path(folder, rel)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        path.chmod(mode)

def earlier_install(dest, ours, users):
    """An install of an earlier version (its marker lists `ours`) plus the user's files."""
    write_tree(dest, ours)
    (dest / product.MARKER_FILE).write_bytes(marker.content(sorted(ours)))
    write_tree(dest, users)


def held_open(name):
    """Renaming an entry of this name fails, as while a program holds it open on Windows."""
    real_rename = os.rename

    def rename(src, dst, **kwargs):
        if Path(src).name == name:
            raise PermissionError(13, "in use", str(src))
        return real_rename(src, dst, **kwargs)
    return mock.patch.object(os, "rename", rename)


def contents(folder):
    files = payload_files(folder)
    files.pop(product.MARKER_FILE, None)
    return files


# A program holding files, as one does while it runs.

# Holds a file open, or only mapped, until its stdin closes.
HOLD = r"""
import mmap, os, sys, time
how, path = sys.argv[1], sys.argv[2]
f = open(path, "rb")
if how == "map":
    m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    f.close()
print("holding", flush=True)
sys.stdin.read()
"""


def start_holder(how, path):
    """A real process holding `path` (open, or only mapped) until its stdin closes."""
    p = subprocess.Popen([sys.executable, "-c", HOLD, how, str(path)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    if p.stdout.readline() != b"holding\n":
        p.kill()
        raise AssertionError("the holder did not start")
    return p


def stop_holder(p):
    p.stdin.close()
    p.wait(30)
    p.stdout.close()


# The door's two ways through the file system: by descriptor, as the product
# goes where the system has descriptor-relative calls (POSIX), and by name,
# as it goes on Windows. A child given one sets it after all its imports,
# never leaving it to whether the os functions were patched at import.
DOOR_MODES = ("by descriptor", "by name") if door.BY_FD else ("by name",)
SET_DOOR_MODE = """
if sys.argv[-1] in ("by descriptor", "by name"):
    door.BY_FD = sys.argv.pop() == "by descriptor" and door.BY_FD
"""

# In a run that is killed on the way nobody holds the files, and asking every
# process on the machine (tests/installer/test_holders.py proves that) costs
# it more than all else; the answer is given instead.
NOBODY_HOLDS = """
from quorvane_backend.system import holders
holders.find = lambda *args, **kwargs: []
"""


# Installs killed on the way.

# Runs one install and ends the process abruptly at the given point, as
# ending the task does on Windows: no clean-up code runs.
KILLED_INSTALL = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from quorvane_backend.fs import nolinks
from quorvane_backend.install import install
from quorvane_backend.ownership import origin
from quorvane_backend.steps import recovery
from quorvane_backend.fs import door
""" + SET_DOOR_MODE + NOBODY_HOLDS + r"""
point, payload, dest = sys.argv[2:5]
stuck = os.environ.get("QRV_STUCK")  # a user's file that a program holds open
real_rename = os.rename
renames = [0]

def rename(src, dst, *args, **kwargs):
    renames[0] += 1
    if point == "rename-%d" % renames[0]:
        os._exit(9)
    if point == "into-place" and ".staging-" in os.path.basename(src):
        os._exit(9)
    if os.path.basename(src) == stuck:
        raise PermissionError(13, "in use", src)
    return real_rename(src, dst, *args, **kwargs)

def progress(fraction, name):
    if point == "copying" and fraction > 0.3:
        os._exit(9)

os.rename = rename
real_origin = origin.write

def write_origin(*args):
    if point == "before-origin":
        os._exit(9)  # the staging folder is made, its origin file not yet
    real_origin(*args)

origin.write = write_origin
if point == "locked":
    recovery.recover_locked = lambda *args: os._exit(9)
if point == "removing":
    door.remove_tree = lambda root: os._exit(9)
install.Installer(payload, dest, on_progress=progress).run()
print("not killed")
"""


OURS = {"README.txt": b"v1", "bin/tool": b"v1", "obsolete.txt": b"v1"}
USERS = {"my-notes.txt": b"mine", "docs/mine.txt": b"mine too"}
NEW = {"README.txt": b"v2", "bin/tool": b"v2", "docs/guide.txt": b"v2"}


def kill_install_at(point, payload, dest, user=None, env=None, door_mode=None):
    """Runs an install that is killed at point; as user (a support.Unprivileged) if given.

    door_mode: one of DOOR_MODES; the platform's own when None.
    """
    args = (point, payload, dest) + ((door_mode,) if door_mode else ())
    if user is not None:
        p = user.run(KILLED_INSTALL, *args, env=env)
    else:
        p = run_python(KILLED_INSTALL, *args, env=dict(os.environ, **(env or {})))
    assert p.returncode == 9, (point, p.stdout)


# Uninstalls, and a home of their own.

# Installs as the unattended install does, then changes what a user might.
PREPARE = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from quorvane_backend.cli import unattended_install
dest = sys.argv[2]
if unattended_install.run(dest, start_menu=True, desktop=False) != 0:
    sys.exit(3)
"""

# Uninstalls dest, stopping the process dead at the named step; a door mode
# may follow.
KILLED = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from quorvane_backend.fs import door
from quorvane_backend.uninstall import uninstall
""" + SET_DOOR_MODE + NOBODY_HOLDS + r"""
point, dest = sys.argv[2], sys.argv[3]
def stop(name):
    if name == point:
        os._exit(9)
uninstall.run(dest, after_step=stop)
sys.exit(0)
"""


STEPS = ("begun", "first-file", "files", "marker", "folders", "setup", "uninstaller", "trash")
# Until here the uninstaller is still there to be started again.
UNINSTALLER_STAYS = STEPS[:STEPS.index("uninstaller")]


# backend.py as `python backend.py ARGS` runs it.
FORKED_BACKEND = r"""
import os, runpy, sys
from quorvane_backend.fs import door
""" + SET_DOOR_MODE + NOBODY_HOLDS + r"""
sys.argv = [os.path.join(sys.argv[1], "backend.py")] + sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


class Home:
    """A user's home of its own: the menu entry, the record and the state folder in it."""

    def __init__(self, root):
        self.home = Path(root) / "home"
        self.home.mkdir()
        self.env = launcher_env(self.home)
        self.menu = self.home / ".local/share/applications/quorvane.desktop"
        self.record = self.home / ".local/state/quorvane-installer/install.json"
        self.state = self.home / ".local/state/quorvane-installer"

    def python(self, code, *args, timeout=RUN):
        return run_python(code, *args, env=self.env, timeout=timeout, cwd="/")

    def forked_backend(self, *args, timeout=RUN, door_mode=None):
        """backend.py run to its end as Home.backend runs it, nobody holding its files.

        A fork of the backend imported already: for the runs a test makes
        many times over, where the interpreter's start is not what it proves.
        door_mode: one of DOOR_MODES; the platform's own when None.
        """
        args += (door_mode,) if door_mode else ()
        p = self.python(FORKED_BACKEND, *args, timeout=timeout)
        return p.returncode, p.stdout.splitlines()

    def backend(self, script, *args, timeout=RUN, cwd="/"):
        p = subprocess.run([sys.executable, "-u", str(script), *args], env=self.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=timeout, cwd=cwd)
        return p.returncode, p.stdout.splitlines()


def paths(root):
    """The relative path of every entry under root, sorted."""
    return sorted(p.relative_to(root).as_posix() for p in Path(root).rglob("*"))


def tree(folder):
    """Every entry under folder, links as links, by relative path."""
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = Path(top, name)
            rel = path.relative_to(folder).as_posix()
            if path.is_symlink():
                found[rel] = ("link", os.readlink(path))
            elif path.is_file():
                found[rel] = path.read_bytes()
    return found


def mode(path):
    """The permission bits of path itself, a link not followed."""
    return stat.S_IMODE(os.lstat(path).st_mode)


def snapshot(root):
    """Every entry under root with its mode, kind and bytes, links not followed."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            data = (os.readlink(path) if stat.S_ISLNK(st.st_mode) else
                    Path(path).read_bytes() if stat.S_ISREG(st.st_mode) else None)
            found[os.path.relpath(path, root)] = (st.st_mode, data)
    return found


def reparse_points(*names):
    """Makes os.lstat show the entries of these names as Windows junctions: a
    folder with the reparse flag."""
    real = os.lstat

    class Junction:
        def __init__(self, st):
            self._st = st
            self.st_mode = stat.S_IFDIR | 0o755
            self.st_file_attributes = 0x400 | 0x10

        def __getattr__(self, name):
            return getattr(self._st, name)

    def lstat(path, *args, **kwargs):
        st = real(path, *args, **kwargs)
        return Junction(st) if os.path.basename(str(path)) in names else st
    return mock.patch.object(os, "lstat", lstat)


# Unattended runs' output, and the page's stream.

def progress(lines):
    """The percentages of the progress lines, in their order."""
    return [int(m.group(1)) for m in map(re.compile(r" *(\d+)%( |$)").match, lines) if m]


def status(code):
    """What the parent sees: all of it on Windows, the low 8 bits elsewhere."""
    return code if os.name == "nt" else code & 0xFF

def open_stream(b):
    """Holds the page's progress stream open, as a shown page does; close() leaves."""
    conn = http.client.HTTPConnection("127.0.0.1", b.port, timeout=EVENT)
    conn.request("GET", "/api/events", headers={"X-Quorvane-Token": b.token})
    res = conn.getresponse()  # owns the socket from here on
    res.readline()
    return res


# A user's profile with a registry, for the steps outside the install's folder.

WORLD_PAYLOAD = {"bin/quorvane.exe": b"MZ" + b"x" * 2000, "bin/quorvane": b"#!/bin/sh\n",
                 "share/quorvane.svg": b"<svg/>", "README.txt": b"hello"}
ENTRY_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\quorvane"


class World:
    """A fake user profile (Windows or Linux) with a fake registry."""

    def __init__(self, root, windows, hive=None):
        self.root = Path(root)
        self.windows = windows
        home = self.root / "home"
        if windows:
            self.environ = {"APPDATA": str(home / "Roaming"),
                            "LOCALAPPDATA": str(home / "Local"), "USERPROFILE": str(home)}
            self.winreg = FakeWinreg(hive)
            registry = entry.Registry(self.winreg)
        else:
            self.environ = {"HOME": str(home)}
            self.winreg = None
            registry = None
        (home / "Desktop").mkdir(parents=True)
        self.context = setup_steps.Context(self.environ, "win32" if windows else "linux",
                                           registry)
        self.start_menu = Path(self.context.folders.start_menu_programs() if windows
                               else self.context.folders.applications())
        name = "Quorvane.lnk" if windows else "quorvane.desktop"
        self.shortcut = self.start_menu / name
        self.desktop = home / "Desktop" / name
        self.record = Path(entry.record_path(self.environ, self.context.platform))

    def journals(self):
        return sorted(Path(self.context.state_dir()).glob("journal-*.json"))

    def outside(self):
        """Every file the install made outside its folder."""
        return sorted(str(p.relative_to(self.root)) for p in (self.root / "home").rglob("*")
                      if p.is_file())
