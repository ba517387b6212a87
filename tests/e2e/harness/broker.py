"""The Linux side of the relays. Wine gives a Linux process that a Windows
program starts no pipe, no standard handles and no process handle, so the
relays (fixtures/interpreter_relay.cpp, fixtures/browser_relay.cpp) connect
here over loopback TCP and the broker runs the real programs: the machine's
python3 on the real backend, Debian's chromium on the launcher's switches.

The port and a per-case secret reach the relays through the environment
(QRV_RELAY_PORT, QRV_RELAY_SECRET). What each relay sent and what became of
its program is kept as a `Relayed` in `Broker.relayed`, in arrival order."""
import hmac
import os
import secrets
import shutil
import socket
import struct
import subprocess
import threading
import time

from wait_bounds import EVENT

from . import process_groups
from .records import parse_record

REQUEST_LIMIT = 1 << 20
REQUEST_TIMEOUT = EVENT
DEVTOOLS_TIMEOUT = EVENT
BROWSER_NAMES = ("chromium", "chromium-browser")
# What the driver needs and what a closed, disposable machine wants; the
# launcher's own switches come first and unchanged.
DRIVER_SWITCHES = ("--test-type", "--remote-debugging-port=0")
QUIET_SWITCHES = ("--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--password-store=basic",
                  "--disable-features=Translate,MediaRouter")


class Relayed:
    """One relay's request and its program's life, all times monotonic."""

    def __init__(self, number, request, peer_port):
        self.number = number
        self.request = request
        self.kind = request.get("kind")
        self.peer_port = peer_port
        self.link = None
        self.argv = None            # what the broker ran
        self.process = None
        self.pgid = None
        self.start_time = None
        self.exit_code = None
        self.exit_time = None
        self.released_time = None   # the exit code went to the relay
        self.relay_gone_time = None  # the link closed while the program ran
        self.output = bytearray()   # interpreter: everything the backend wrote
        self.profile = None         # browser: the mapped --user-data-dir
        self.profile_existed = None
        self.cdp_port = None
        self.cdp_ready = threading.Event()
        self.exited = threading.Event()  # the program has ended
        self.ended = threading.Event()   # and its relay has been answered
        self.error = None

    def arguments(self):
        return [self.request[f"arg{i}"] for i in range(int(self.request.get("argc", 0)))]

    def unix_arguments(self):
        return [self.request.get(f"unix_arg{i}", arg)
                for i, arg in enumerate(self.arguments())]


class Broker:
    def __init__(self, display, home):
        self.display = display
        self.home = home
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.relayed = []
        self.refused = 0  # links without this case's secret
        self.secret = secrets.token_hex(16)
        self.log_folder = home
        self.closed = False
        self.python = shutil.which("python3")
        # Switches a case adds to the backend's own, e.g. its --file-delay.
        self.backend_extra = []
        self.chromium = next((p for p in map(shutil.which, BROWSER_NAMES) if p), None)
        os.makedirs(home, exist_ok=True)
        threading.Thread(target=self._accept, name="broker", daemon=True).start()

    # -- what the cases use ------------------------------------------------

    def begin_case(self, log_folder):
        """A new secret, no relays yet."""
        self.end_all()
        with self.lock:
            self.secret = secrets.token_hex(16)
            self.relayed = []
            self.refused = 0
            self.log_folder = log_folder
            self.backend_extra = []
        os.makedirs(log_folder, exist_ok=True)

    def relay_environment(self):
        return {"QRV_RELAY_PORT": str(self.port), "QRV_RELAY_SECRET": self.secret}

    def of_kind(self, kind):
        with self.lock:
            return [r for r in self.relayed if r.kind == kind]

    def wait_for(self, kind, timeout):
        """The relays of `kind` once there is one, or none after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.of_kind(kind)
            if found or time.monotonic() >= deadline:
                return found
            time.sleep(0.05)

    def groups(self):
        with self.lock:
            return [r.pgid for r in self.relayed if r.pgid is not None]

    def end_all(self):
        with self.lock:
            started = [r for r in self.relayed if r.process is not None]
        for relayed in started:
            # A reaped leader may leave children in its group (chromium's).
            if relayed.process.poll() is None or process_groups.members(relayed.pgid):
                process_groups.end_group(relayed.process)

    def close(self):
        self.closed = True
        self.listener.close()
        self.end_all()

    # -- serving ----------------------------------------------------------

    def _accept(self):
        while not self.closed:
            try:
                link, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(link,), name="relay",
                             daemon=True).start()

    def _serve(self, link):
        with link:
            request = _read_request(link)
            with self.lock:
                secret = self.secret
                if (request is None or not hmac.compare_digest(
                        request.get("secret", "").encode(), secret.encode())):
                    self.refused += 1
                    return
                del request["secret"]
                relayed = Relayed(len(self.relayed) + 1, request, link.getpeername()[1])
                self.relayed.append(relayed)
                log_folder = self.log_folder
            _write_request(relayed, log_folder)
            try:
                if relayed.kind == "interpreter":
                    self._run_backend(relayed, link, log_folder)
                elif relayed.kind == "browser":
                    self._run_browser(relayed, link, log_folder)
                else:
                    relayed.error = f"unknown kind {relayed.kind!r}"
            except OSError as error:
                relayed.error = str(error)
                _send(link, b"o", f"broker: {error}\n".encode())
                _send(link, b"x", struct.pack("<i", 125))
            finally:
                relayed.ended.set()

    def environment(self, request):
        env = dict(os.environ, DISPLAY=self.display, HOME=self.home)
        for name in ("PYTHONUTF8", "PYTHONIOENCODING", "QRV_LAUNCHER_EXE"):
            # A path reaches the Linux program in its Unix form.
            value = request.get(f"unix_env_{name}", request.get(f"env_{name}"))
            if value is not None:
                env[name] = value
            else:
                env.pop(name, None)
        return env

    def _start(self, relayed, argv, cwd, env, stdout, stderr):
        relayed.argv = argv
        relayed.start_time = time.monotonic()
        relayed.process = subprocess.Popen(
            argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
            stderr=stderr, start_new_session=True)
        relayed.pgid = relayed.process.pid
        # A relay that goes first (terminated, or its prefix ended) takes
        # its program with it.
        threading.Thread(target=self._watch_link, args=(relayed,),
                         name="relay-link", daemon=True).start()

    def _watch_link(self, relayed):
        link = relayed.link
        try:
            while link.recv(4096):
                pass
        except OSError:
            pass
        if relayed.process.poll() is None:
            relayed.relay_gone_time = time.monotonic()
            process_groups.end_group(relayed.process)

    def _run_backend(self, relayed, link, log_folder):
        if not self.python:
            raise OSError("python3 is not on PATH")
        argv = relayed.unix_arguments()
        # The Python launcher's version switch means nothing to python3.
        if _program_name(argv[0]) == "py" and argv[1:2] == ["-3"]:
            del argv[1]
        relayed.link = link
        self._start(relayed, [self.python, *argv[1:], *self.backend_extra],
                    relayed.request["unix_cwd"],
                    self.environment(relayed.request), subprocess.PIPE,
                    subprocess.STDOUT)
        out = relayed.process.stdout
        with open(os.path.join(log_folder, f"{relayed.number}-backend.log"), "wb") as log:
            while True:
                chunk = os.read(out.fileno(), 65536)
                if not chunk:
                    break
                relayed.output += chunk
                log.write(chunk)
                log.flush()
                _send(link, b"o", chunk)
        out.close()
        relayed.exit_code = relayed.process.wait()
        relayed.exit_time = time.monotonic()
        relayed.exited.set()
        _send(link, b"x", struct.pack("<i", _exit_status(relayed.exit_code)))
        relayed.released_time = time.monotonic()

    def _run_browser(self, relayed, link, log_folder):
        if not self.chromium:
            raise OSError("chromium is not on PATH")
        switches = relayed.unix_arguments()[1:]
        for switch in switches:
            if switch.startswith("--user-data-dir="):
                relayed.profile = switch.split("=", 1)[1]
        if relayed.profile:
            relayed.profile_existed = os.path.isdir(relayed.profile)
        extra = ["--no-sandbox"] if os.geteuid() == 0 else []
        relayed.link = link
        with open(os.path.join(log_folder, f"{relayed.number}-chromium.log"), "wb") as log:
            self._start(relayed, [self.chromium, *switches, *extra, *DRIVER_SWITCHES,
                                  *QUIET_SWITCHES],
                        self.home, self.environment(relayed.request), log, log)
        threading.Thread(target=self._read_devtools_port, args=(relayed,),
                         name="devtools-port", daemon=True).start()
        relayed.exit_code = relayed.process.wait()
        relayed.exit_time = time.monotonic()
        relayed.exited.set()
        _send(link, b"x", struct.pack("<i", _exit_status(relayed.exit_code)))
        relayed.released_time = time.monotonic()

    def _read_devtools_port(self, relayed):
        """Chromium names its debugging port in the profile's first line."""
        if not relayed.profile:
            return
        path = os.path.join(relayed.profile, "DevToolsActivePort")
        started = time.time()
        deadline = time.monotonic() + DEVTOOLS_TIMEOUT
        while time.monotonic() < deadline and relayed.process.poll() is None:
            try:
                # One an earlier browser left in a reused profile is no answer.
                if os.stat(path).st_mtime < started - 1:
                    raise FileNotFoundError(path)
                with open(path) as f:
                    first = f.readline().strip()
                if first.isdigit():
                    relayed.cdp_port = int(first)
                    break
            except OSError:
                pass
            time.sleep(0.05)
        relayed.cdp_ready.set()


def _program_name(path):
    name = os.path.basename(path.replace("\\", "/")).lower()
    return name[:-4] if name.endswith(".exe") else name


def _exit_status(code):
    """A program ended by a signal exits as a shell would report it."""
    return 128 - code if code < 0 else code


def _read_request(link):
    link.settimeout(REQUEST_TIMEOUT)
    data = b""
    try:
        while not (data.endswith(b"end=1\n") and (len(data) == 6 or data[-7:-6] == b"\n")):
            chunk = link.recv(65536)
            if not chunk or len(data) + len(chunk) > REQUEST_LIMIT:
                return None
            data += chunk
    except OSError:
        return None
    finally:
        link.settimeout(None)
    request = parse_record(data)
    request.pop("end", None)
    return request


def _write_request(relayed, log_folder):
    """What the relay saw, for the artefacts; the secret is already gone."""
    path = os.path.join(log_folder, f"{relayed.number}-{relayed.kind}.request")
    with open(path, "w", encoding="utf-8") as f:
        for key, value in relayed.request.items():
            f.write(f"{key}={value!r}\n")


def _send(link, kind, payload):
    """False once the relay is gone; the caller keeps draining regardless."""
    try:
        link.sendall(kind + struct.pack("<I", len(payload)) + payload)
        return True
    except OSError:
        return False
