"""A fork server for the tests' child Pythons: the backend imported once, a fork per run.

    python3 zygote.py INSTALLER FD

Started by support.run_python on first use. Starting an interpreter and
importing the backend costs about 0.2 s of CPU; a fork of this process,
which has done both, costs a few milliseconds. Each run is `python -c`
again as far as the code can tell: its own process, `__main__` fresh,
sys.argv ["-c", ...], the environment, working folder and umask it is given,
stdin /dev/null, stdout and stderr one stream, the exit code as it ends
(os._exit(9) is 9, a signal is minus its number).

The rule this rests on: no backend module reads the environment, the user,
the time or the working folder when it is imported, only when called, so
a module imported here behaves as one imported in the child. (A module's
feature checks of the os functions are taken here before any test patches
them, as in the product.) functional/test_layout.py fails when a module
starts to read one of them at import.

FD is one end of a SOCK_SEQPACKET pair: each message is one byte with two
descriptors, the run's output pipe and its own socket. On that socket the
request comes as 8 bytes of length and JSON {code, argv, env, cwd, umask}; the
answer is the exit code as a line. Closing that socket before the answer
kills the run. This process ends when FD is closed.
"""

import atexit
import builtins
import gc
import io
import json
import os
import pkgutil
import select
import signal
import socket
import sys
import threading
import traceback
import types


def import_backend(installer):
    sys.path.insert(0, installer)
    import quorvane_backend
    for info in pkgutil.walk_packages(quorvane_backend.__path__, "quorvane_backend."):
        __import__(info.name)


def read_request(conn):
    head = _read_exactly(conn, 8)
    return json.loads(_read_exactly(conn, int.from_bytes(head, "big")))


def _read_exactly(conn, size):
    data = b""
    while len(data) < size:
        part = conn.recv(size - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def run_code(request, out, path):
    """In the run's process: becomes `python -c` and never returns."""
    try:
        os.chdir(request["cwd"])
        os.umask(request["umask"])
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(out, 1)
        os.dup2(out, 2)
        os.close(null)
        os.close(out)
        os.environ.clear()
        os.environ.update(request["env"])
        # UTF-8 throughout, as the launcher runs the backend.
        sys.stdin = io.TextIOWrapper(io.FileIO(0, "r", closefd=False), encoding="utf-8")
        sys.stdout = io.TextIOWrapper(io.FileIO(1, "w", closefd=False), encoding="utf-8")
        sys.stderr = io.TextIOWrapper(io.FileIO(2, "w", closefd=False), encoding="utf-8",
                                      errors="backslashreplace", line_buffering=True)
        sys.argv = ["-c", *request["argv"]]
        sys.path[:] = path
        main = types.ModuleType("__main__")
        main.__builtins__ = builtins
        sys.modules["__main__"] = main
    except BaseException:
        traceback.print_exc()
        os._exit(70)
    status = 0
    try:
        exec(compile(request["code"], "<string>", "exec"), main.__dict__)
    except SystemExit as e:
        status = _exit_status(e.code)
    except BaseException:
        traceback.print_exc()
        status = 1
    # The end of an interpreter: its threads joined, then its exit functions.
    try:
        threading._shutdown()
        atexit._run_exitfuncs()
        sys.stdout.flush()
        sys.stderr.flush()
    except BaseException:
        traceback.print_exc()
        status = status or 120
    os._exit(status)


def _exit_status(code):
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    print(code, file=sys.stderr)
    return 1


def watch(request, out, conn, path):
    """In the waiter: starts the run, answers its exit code, kills it if asked."""
    pid = os.fork()
    if pid == 0:
        conn.close()
        run_code(request, out, path)
    os.close(out)
    pidfd = os.pidfd_open(pid)
    ready, _, _ = select.select([pidfd, conn], [], [])
    if pidfd not in ready:  # the caller gave up: its time is over
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    try:
        conn.sendall(b"%d\n" % os.waitstatus_to_exitcode(status))
    except OSError:
        pass


def serve(channel, path):
    waiters = set()
    while True:
        # Waited for, so that their time counts in the tests' own.
        for pid in list(waiters):
            if os.waitpid(pid, os.WNOHANG)[0]:
                waiters.discard(pid)
        try:
            _, fds, _, _ = socket.recv_fds(channel, 1, 2)
        except OSError:
            fds = []
        if len(fds) != 2:
            break  # the tests' process is done
        out, sock = fds
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            channel.close()
            conn = socket.socket(fileno=sock)
            status = 0
            try:
                watch(read_request(conn), out, conn, path)
            except BaseException:
                traceback.print_exc()
                status = 1
            os._exit(status)
        os.close(out)
        os.close(sock)
        waiters.add(pid)
    for pid in waiters:
        os.waitpid(pid, 0)


def main():
    installer, fd = sys.argv[1], int(sys.argv[2])
    # What a `python -c` child finds on its path: its working folder first.
    path = [""] + sys.path[1:]
    import_backend(installer)
    # Kept out of the collector's walks, so that a run's pages stay shared with ours.
    gc.freeze()
    channel = socket.socket(fileno=fd)
    serve(channel, path)


if __name__ == "__main__":
    main()
