"""Cases run in several sessions side by side: each shard is a process of
its own with its own display, prefix and broker, and takes the next unit
of cases from one queue when it is free, so the shards end together
whatever each case costs. The run waits far more than it computes (Wine's
start-ups, dialogs, graces), so shards overlap well even on 2 cores."""
import fcntl
import json
import os
import signal
import subprocess
import sys
import time
import unittest

from wait_bounds import EVENT

# The modules whose cases take longest, longest first: taken first, they
# leave the short cases to even out the shards' ends. Any other order is
# only slower.
SLOW_FIRST = ("test_whole_installer", "test_address", "test_profile_cleanup",
              "test_failure_dialog", "test_backend_output")
# A shard told to stop ends its session, and with it all it started; one
# that has not by then is killed.
STOP_GRACE = EVENT


def _tests(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from _tests(item)
        else:
            yield item


def _shares_class_setup(cls):
    return any(name in klass.__dict__ for klass in cls.__mro__
               if klass is not unittest.TestCase
               for name in ("setUpClass", "tearDownClass"))


def units(suite):
    """[(unit id, [test...])] in the queue's order: each test alone, but the
    tests of a class that sets itself up once stay together in one shard."""
    found = {}
    for test in _tests(suite):
        cls = type(test)
        key = (f"{cls.__module__}.{cls.__qualname__}" if _shares_class_setup(cls)
               else test.id())
        found.setdefault(key, []).append(test)

    def weight(key):
        module = key.split(".", 1)[0]
        return SLOW_FIRST.index(module) if module in SLOW_FIRST else len(SLOW_FIRST)
    return sorted(found.items(), key=lambda item: weight(item[0]))


class Queue:
    """The unit ids, one a line, and how many are taken, under one lock."""

    def __init__(self, folder):
        self.folder = folder
        self.list_path = os.path.join(folder, "queue")
        self.taken_path = os.path.join(folder, "queue.taken")

    def fill(self, ids):
        os.makedirs(self.folder, exist_ok=True)
        with open(self.list_path, "w", encoding="utf-8") as f:
            f.writelines(i + "\n" for i in ids)
        with open(self.taken_path, "w") as f:
            f.write("0\n")

    def ids(self):
        with open(self.list_path, encoding="utf-8") as f:
            return f.read().splitlines()

    def take(self):
        """The next unit id, or None once all are taken."""
        with open(self.taken_path, "r+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            taken = int(f.read().strip() or 0)
            ids = self.ids()
            if taken >= len(ids):
                return None
            f.seek(0)
            f.truncate()
            f.write(f"{taken + 1}\n")
            f.flush()
            return ids[taken]


class TakingSuite(unittest.TestSuite):
    """Runs the units this shard takes from the queue, one after another,
    and notes which it ran and how long each took."""

    _cleanup = False

    def __init__(self, queue, by_id):
        super().__init__()
        self.queue = queue
        self.by_id = by_id
        self.ran = []  # [unit id, seconds]

    def __iter__(self):
        while True:
            if self.ran:
                self.ran[-1][1] = round(time.monotonic() - self.ran[-1][1], 1)
            key = self.queue.take()
            if key is None:
                return
            self.ran.append([key, time.monotonic()])
            yield unittest.TestSuite(self.by_id[key])

    def countTestCases(self):
        return sum(len(tests) for tests in self.by_id.values())


def write_result(path, result, ran):
    """What the parent's summary needs of one shard's run."""
    with open(path + ".part", "w", encoding="utf-8") as f:
        json.dump({"ran": result.testsRun,
                   "failures": [t.id() for t, _ in result.failures],
                   "errors": [t.id() for t, _ in result.errors],
                   "unexpected": [t.id() for t in result.unexpectedSuccesses],
                   "skipped": len(result.skipped),
                   "units": ran}, f)
    os.replace(path + ".part", path)


class Shard:
    def __init__(self, number, process, log_path, result_path, prefix_path):
        self.number = number
        self.process = process
        self.log_path = log_path
        self.result_path = result_path
        self.prefix_path = prefix_path
        self.started = time.monotonic()
        self.seconds = None

    def result(self):
        try:
            with open(self.result_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None


def start_shard(number, argv, log_path, result_path, prefix_path):
    """One shard, leading a process group of its own, so that it and all it
    starts in its group can be ended by the group's id."""
    with open(log_path, "wb") as log:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    return Shard(number, process, log_path, result_path, prefix_path)


def _signal_group(shard, number):
    try:
        os.killpg(shard.process.pid, number)
    except ProcessLookupError:
        pass


def wait_shards(shards):
    """Waits for every shard to end; stamps how long each took."""
    for shard in shards:
        shard.process.wait()
        shard.seconds = time.monotonic() - shard.started


def stop_shards(shards, stop_prefix):
    """Tells each running shard to stop, kills what is left after the
    grace, and stops the prefix of each that did not end by itself."""
    running = [s for s in shards if s.process.poll() is None]
    for shard in running:
        _signal_group(shard, signal.SIGTERM)
    deadline = time.monotonic() + STOP_GRACE
    for shard in running:
        try:
            shard.process.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            _signal_group(shard, signal.SIGKILL)
            shard.process.wait()
            stop_prefix(shard.prefix_path)
        # What is left of its group (its display, a Wine program) goes too.
        _signal_group(shard, signal.SIGKILL)


def report(shards, queued, out=sys.stdout, interrupted=False):
    """Each shard's whole output in turn, then one summary; True when every
    queued unit ran in a shard that ended well and no case failed."""
    for shard in shards:
        out.write(f"\n==== e2e shard {shard.number} ({shard.log_path})\n")
        out.flush()
        with open(shard.log_path, "rb") as f:
            out.buffer.write(f.read()) if hasattr(out, "buffer") else out.write(
                f.read().decode("utf-8", "replace"))
        out.flush()
    ran, skipped, failed, ran_units, lines = 0, 0, [], set(), []
    ok = True
    for shard in shards:
        result = shard.result()
        took = f"{shard.seconds:.0f} s" if shard.seconds is not None else "?"
        if result is None:
            ok = False
            lines.append(f"  shard {shard.number}: no result (exit {shard.process.returncode}),"
                         f" {took}; see its output above")
            continue
        ran += result["ran"]
        skipped += result["skipped"]
        failed += result["failures"] + result["errors"] + result["unexpected"]
        ran_units.update(key for key, _ in result["units"])
        if shard.process.returncode != 0 and not (result["failures"] or result["errors"]
                                                  or result["unexpected"]):
            ok = False
        lines.append(f"  shard {shard.number}: {result['ran']} tests in {took},"
                     f" {len(result['units'])} units")
    left = [key for key in queued if key not in ran_units]
    out.write("\n==== e2e summary\n" + "\n".join(lines) + "\n")
    if interrupted:
        ok = False
        out.write(f"  interrupted: {len(left)} of {len(queued)} units never ran\n")
    elif left:
        ok = False
        out.write("  never run: " + ", ".join(left) + "\n")
    for name in failed:
        out.write(f"  FAILED {name}\n")
    ok = ok and not failed
    out.write(f"Ran {ran} tests" + (f", {skipped} skipped" if skipped else "")
              + (": OK\n" if ok else ": FAILED\n"))
    out.flush()
    return ok
