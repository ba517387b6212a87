"""Command line, start-up and the ready line the launcher waits for."""

import argparse
import errno
import logging
import signal
import sys

from .. import product
from ..errors import system_words
from ..log import file as logfile
from ..log import sink
from ..uninstall import uninstall
from . import exit_codes, unattended_install, unattended_uninstall, verify
from ..web.app import App
from ..web.guard import new_token
from ..web.server import Server

log = logging.getLogger("quorvane")

READY_PREFIX = "QRV_INSTALLER_READY "


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # The launcher shows what we print: keep it to one clear line.
        sys.stderr.write("backend.py: %s\n" % message)
        sys.stderr.flush()
        sys.exit(2)


def _port(text):
    try:
        value = int(text, 10)
    except ValueError:
        value = -1
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(
            "invalid port %r: use a number from 0 to 65535 (0 picks a free one)" % text)
    return value


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value > 0 or value != value or value == float("inf"):
        raise argparse.ArgumentTypeError("invalid time %r: use seconds above 0" % text)
    return value


def parse_args(argv):
    p = _Parser(prog="backend.py", description="Quorvane installer backend.")
    p.add_argument("--port", type=_port, default=0,
                   help="port on 127.0.0.1 to listen on; 0 picks a free one")
    p.add_argument("--auto-exit", action="store_true",
                   help="end by itself once the installer page has gone")
    p.add_argument("--auto-exit-grace", type=_seconds, default=10.0, metavar="S",
                   help="with --auto-exit: seconds without a page before ending (10)")
    p.add_argument("--auto-exit-first-wait", type=_seconds, default=120.0, metavar="S",
                   help="with --auto-exit: seconds to wait for the first page (120)")
    p.add_argument("--file-delay", type=float, default=0.0, metavar="S",
                   help=argparse.SUPPRESS)  # slows copying, for demos and tests
    p.add_argument("--log", metavar="FILE",
                   help="also write the whole log, timestamped, to FILE (appended)")
    p.add_argument("--uninstall", action="store_true",
                   help="uninstall instead: the page, or with --unattended none; the "
                        "uninstaller an install leaves always runs so")
    p.add_argument("--verify", action="store_true",
                   help="say which files of the install (--destination, else the one on "
                        "record) are missing or changed, and count the user's files there; "
                        "writes nothing; exit 0 intact, 1 something differs, 2 no install")
    u = p.add_argument_group("install without the page")
    u.add_argument("--unattended", action="store_true",
                   help="install with no page and no browser; exit 0 done, 1 failed, "
                        "2 refused, 1602 cancelled, 1618 another installer at work, "
                        "3010 done and the rest removed once a program has ended")
    u.add_argument("--destination", metavar="DIR",
                   help="with --unattended: the folder to install into (default: the "
                        "earlier install's folder, else the usual per-user one)")
    u.add_argument("--no-shortcuts", action="store_true",
                   help="with --unattended: no Start-menu or desktop shortcut")
    u.add_argument("--desktop-shortcut", action="store_true",
                   help="with --unattended: a desktop shortcut too")
    args = p.parse_args(argv)
    if args.verify:
        # The uninstaller's copy is always started with --uninstall: it verifies too.
        others = [flag for flag, value in (("--unattended", args.unattended),
                                           ("--no-shortcuts", args.no_shortcuts),
                                           ("--desktop-shortcut", args.desktop_shortcut))
                  if value]
        if others:
            p.error("--verify does not go with %s" % others[0])
    elif not args.unattended:
        given = [flag for flag, value in (("--destination", args.destination),
                                          ("--no-shortcuts", args.no_shortcuts),
                                          ("--desktop-shortcut", args.desktop_shortcut))
                 if value]
        if given:
            p.error("%s needs --unattended" % given[0])
    elif args.uninstall and (args.no_shortcuts or args.desktop_shortcut):
        p.error("--uninstall makes no shortcuts")
    elif args.no_shortcuts and args.desktop_shortcut:
        p.error("--no-shortcuts and --desktop-shortcut do not go together")
    return args


def _write_ready(url):
    out = sys.stdout
    if out is None:
        return
    out.flush()
    line = READY_PREFIX + url + "\n"
    buffer = getattr(out, "buffer", None)
    if buffer is not None:
        # Bytes, so that Windows text mode cannot turn the LF into CR LF.
        buffer.write(line.encode("ascii"))
        buffer.flush()
    else:
        out.write(line)
        out.flush()


def _fail(message):
    if sys.stderr is not None:
        sys.stderr.write(message + "\n")
        sys.stderr.flush()
    return 1


def _ignore_signals():
    # Clean-up has begun: a second Ctrl+C or SIGTERM must not cut it short.
    for name in ("SIGINT", "SIGTERM", "SIGBREAK"):
        if hasattr(signal, name):
            try:
                signal.signal(getattr(signal, name), signal.SIG_IGN)
            except (OSError, ValueError):
                pass


def _terminate(signum, frame):
    _ignore_signals()
    raise KeyboardInterrupt


def _open_log(path, out):
    """The --log file; False (and why, said on out) when it cannot be written."""
    try:
        logfile.open_log(path, "%s %s installer" % (product.NAME, product.VERSION))
        return True
    except OSError as e:
        if out is not None:
            out.write("The log file %s cannot be written. Name a file in a folder you can "
                      "write to.\nDetails: %s\n" % (path, system_words(e)))
            out.flush()
        return False


def main(argv, after_step=None):
    """after_step(name), for tests, follows each step of an install the page starts."""
    args = parse_args(argv)
    if args.verify:
        if sys.stdout is not None and hasattr(sys.stdout, "reconfigure"):
            sys.stdout.reconfigure(errors="backslashreplace")
        return verify.run(args.destination)
    if args.unattended:
        if sys.stdout is not None and hasattr(sys.stdout, "reconfigure"):
            sys.stdout.reconfigure(errors="backslashreplace")
        if args.log:
            if not _open_log(args.log, sys.stdout):
                return exit_codes.REFUSED
            # What the modules below warn of stays on the output as well.
            shown = logging.StreamHandler(sys.stderr)
            shown.setLevel(logging.WARNING)
            log.addHandler(shown)
        if args.uninstall:
            code = unattended_uninstall.run(args.destination)
        else:
            code = unattended_install.run(args.destination, start_menu=not args.no_shortcuts,
                                          desktop=args.desktop_shortcut,
                                          file_delay=max(0.0, args.file_delay))
        done = "uninstalled" if args.uninstall else "installed"
        log.info("Exit code %d: %s.", code, done if code == exit_codes.DONE
                 else exit_codes.MEANING.get(code, "unknown"))
        return code
    token = new_token()
    if sys.stdout is not None and hasattr(sys.stdout, "reconfigure"):
        # A path the console cannot encode must not cost us an output line.
        sys.stdout.reconfigure(errors="backslashreplace")
    logs = sink.setup(sys.stdout, token)
    if args.log and not _open_log(args.log, sys.stdout):
        return exit_codes.REFUSED
    app = App(token, auto_exit=args.auto_exit,
              uninstall_from=uninstall.destination() if args.uninstall else None,
              grace=args.auto_exit_grace, first_wait=args.auto_exit_first_wait,
              file_delay=max(0.0, args.file_delay), after_step=after_step)
    try:
        server = Server(args.port, app)
    except OSError as e:
        if e.errno == errno.EADDRINUSE or getattr(e, "winerror", None) == 10048:
            return _fail("Port %d on 127.0.0.1 is already in use." % args.port)
        return _fail("Cannot listen on 127.0.0.1:%d: %s" % (args.port, e.strerror or e))
    app.attach(server)
    port = server.server_address[1]

    for name in ("SIGINT", "SIGTERM"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), _terminate)
    try:
        # Before the page is served, so it is shown what was put back.
        app.recover_at_start()
        _write_ready("http://127.0.0.1:%d/?token=%s" % (port, token))
        if logs:
            logs.start()  # only now: the ready line comes first
            sys.stderr = logs.stream()
        log.info("Listening on 127.0.0.1:%d", port)
        if app.presence:
            app.presence.watch()
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        log.info("Interrupted.")
    finally:
        _ignore_signals()
        app.stopping.set()
        if app.presence:
            app.presence.stop()
        if app.job.state.running:
            log.info("Cancelling the running installation.")
        app.job.stop()
        server.server_close()
    skipped = server.refusals.pending()
    if skipped:
        log.warning("%d more refused requests were not logged.", skipped)
    log.info("Installer backend ended.")
    if logs:
        logs.drain(2.0)
    return 0
