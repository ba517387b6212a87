"""--log FILE: the whole log of one run, for a support request.

Unlike the output, which drops lines nobody reads, the file gets every
line, each with the date and the time to the millisecond, through the same
escaping and scrubbing: the run's secret never reaches it. Lines are
appended, so several runs can share one file.
"""

import logging
import os
import sys
import threading
import time

from . import sink as logsink


class _Formatter(logsink._Formatter):
    def format(self, record):
        line = super().format(record)
        # The output's time of day, widened to the date and milliseconds.
        when = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(record.created))
        return "%s.%03d%s" % (when, int(record.msecs), line[line.index(" "):])


class FileLog(logging.Handler):
    def __init__(self, stream):
        super().__init__()
        self._stream = stream
        self._lock_write = threading.Lock()
        self.setFormatter(_Formatter())

    def emit(self, record):
        try:
            line = self.format(record)
            with self._lock_write:
                self._stream.write(line + "\n")
                self._stream.flush()
        except Exception:
            self.handleError(record)

    def close(self):
        with self._lock_write:
            try:
                self._stream.close()
            except OSError:
                pass
        super().close()


def open_log(path, title):
    """Opens path for appending and adds it to the 'quorvane' log; raises OSError."""
    if os.path.isdir(path):
        raise IsADirectoryError(21, "Is a directory", path)
    # Appended, never truncated or followed through a link: a file already
    # there keeps all it holds.
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0)
                 | getattr(os, "O_BINARY", 0), 0o644)
    stream = os.fdopen(fd, "a", encoding="utf-8", errors="backslashreplace")
    handler = FileLog(stream)
    logger = logging.getLogger("quorvane")
    logger.setLevel(logging.INFO)
    logger.propagate = False
    logger.addHandler(handler)
    logger.info("%s log, %s; Python %s; arguments: %s", title,
                time.strftime("%Y-%m-%dT%H:%M:%S%z"), sys.version.split()[0],
                " ".join(sys.argv[1:]))
    return handler

