"""The log on standard output: bounded, one line per entry, never blocking.

The launcher drains our output, but if nothing reads it a full pipe would
stop every thread that logs. So entries go through a bounded queue to a
writer thread; when the queue is full, lines are dropped and counted.
Anything a client chose (paths, names) is escaped and cut short, and the
run's secret is blanked wherever it turns up.
"""

import logging
import os
import queue
import re
import threading
import time
from urllib.parse import unquote

QUEUE_LINES = 1000
LINE_MAX = 2000
PATH_MAX = 300
SECRET_SHOWN = "[secret]"

# Control characters, and the ones that reorder or break text on screen.
_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069]")


def escape(text):
    def one(m):
        c = ord(m.group())
        return "\\x%02x" % c if c < 0x100 else "\\u%04x" % c
    return _UNSAFE.sub(one, text)


def cut(text, limit):
    return text if len(text) <= limit else text[:limit] + "...(%d more)" % (len(text) - limit)


class Scrubber:
    def __init__(self, secret=None):
        self.secret = secret

    def __call__(self, text):
        if self.secret:
            text = text.replace(self.secret, SECRET_SHOWN)
        return text


_scrub = Scrubber()


def shown(text, limit=PATH_MAX):
    """A client's text (a request path, a method) as it may appear in the log."""
    text = str(text)
    for _ in range(3):  # a secret hidden under percent-encoding is still the secret
        decoded = unquote(text, errors="replace")
        if decoded == text:
            break
        text = decoded
    return cut(escape(_scrub(text)), limit)


class _Formatter(logging.Formatter):
    def format(self, record):
        message = escape(_scrub(record.getMessage()))
        line = "%s %s %s" % (self.formatTime(record, "%H:%M:%S"), record.levelname, message)
        if record.exc_info:
            # Tracebacks keep their lines, but only the secret-free form is written.
            line += "\n" + _scrub(self.formatException(record.exc_info))
        return cut(line, LINE_MAX * (20 if record.exc_info else 1))


def _fd_writer(fd):
    def write(data):
        while data:
            n = os.write(fd, data)
            data = data[n:]
    return write


class Sink(logging.Handler):
    def __init__(self, write, capacity=QUEUE_LINES):
        super().__init__()
        self._write = write
        self._queue = queue.Queue(capacity)
        self._lock_dropped = threading.Lock()
        self.dropped = 0
        self._broken = False
        self._thread = None
        self.setFormatter(_Formatter())

    def emit(self, record):
        try:
            line = self.format(record)
        except Exception:
            self.handleError(record)
            return
        self.put(line)

    def put(self, line):
        try:
            self._queue.put_nowait(line)
        except queue.Full:
            with self._lock_dropped:
                self.dropped += 1

    def stream(self):
        """A file-like object whose lines go the same way, for sys.stderr."""
        return _LineStream(self)

    def start(self):
        """Begins writing; until then lines wait, so the ready line can go first."""
        self._thread = threading.Thread(target=self._run, name="log", daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            line = self._queue.get()
            with self._lock_dropped:
                dropped, self.dropped = self.dropped, 0
            if dropped:
                line = "(%d log lines were dropped: nobody read the output)\n%s" % (
                    dropped, line)
            if not self._broken:
                try:
                    self._write((line + "\n").encode("utf-8", "backslashreplace"))
                except (OSError, ValueError):
                    self._broken = True  # nobody is there any more
            self._queue.task_done()

    def drain(self, timeout):
        """Waits up to timeout for queued lines to be written; never longer."""
        if self._thread is None:
            return False
        deadline = time.monotonic() + timeout
        while self._queue.unfinished_tasks:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)
        return True


class _LineStream:
    # Tracebacks Python prints itself must not block on the pipe either.
    encoding = "utf-8"
    errors = "backslashreplace"

    def __init__(self, sink):
        self._sink = sink
        self._partial = ""
        self._lock = threading.Lock()

    def write(self, text):
        with self._lock:
            *lines, self._partial = (self._partial + str(text)).split("\n")
            if len(self._partial) > LINE_MAX:
                lines.append(self._partial)
                self._partial = ""
        for line in lines:
            self._sink.put(cut(escape(_scrub(line)), LINE_MAX))
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        return False


def setup(stream, secret):
    """Sends the 'quorvane' log to stream through a Sink; returns it, or None."""
    logger = logging.getLogger("quorvane")
    logger.setLevel(logging.INFO)
    logger.propagate = False
    _scrub.secret = secret
    if stream is None:
        logger.addHandler(logging.NullHandler())
        return None
    try:
        write = _fd_writer(stream.fileno())
    except (AttributeError, OSError, ValueError):
        def write(data):
            stream.write(data.decode("utf-8"))
            stream.flush()
    sink = Sink(write)
    logger.addHandler(sink)
    return sink
