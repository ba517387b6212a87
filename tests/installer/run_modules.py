"""Runs the backend's unittest modules side by side, each in a process of
its own, a few at a time: most of their time is spent waiting on a child or
a timer. Each module's output is printed whole, in the order of the names.

    python3 tests/installer/run_modules.py [--jobs N]

Exits 1 when any module failed."""
import argparse
import os
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))


def modules():
    """The dotted names of the test modules that discovery finds."""
    found = []

    def walk(suite):
        for item in suite:
            if isinstance(item, unittest.TestSuite):
                walk(item)
            else:
                name = type(item).__module__
                if name == "unittest.loader":  # a module that failed to import
                    name = item.id().split("_FailedTest.", 1)[1]
                if name not in found:
                    found.append(name)

    walk(unittest.TestLoader().discover(HERE, pattern="test_*.py", top_level_dir=HERE))
    return sorted(found)


def source_size(name):
    path = os.path.join(HERE, *name.split(".")) + ".py"
    return os.path.getsize(path) if os.path.isfile(path) else 0


def run(name):
    """(exit code, output, seconds) of one module's tests."""
    started = time.monotonic()
    with tempfile.TemporaryFile() as out:
        code = subprocess.call([sys.executable, "-m", "unittest", "-v", name], cwd=HERE,
                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                               env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        out.seek(0)
        return code, out.read().decode("utf-8", "replace"), time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jobs", type=int, default=3, help="modules at a time (default 3)")
    args = parser.parse_args()
    sys.dont_write_bytecode = True
    sys.path.insert(0, HERE)
    names = modules()
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        # The biggest first, so that the longest rarely starts last.
        started = {name: pool.submit(run, name)
                   for name in sorted(names, key=source_size, reverse=True)}
    failed = []
    for name in names:
        code, output, seconds = started[name].result()
        print(f"-- {name} ({seconds:.0f} s)")
        print(output, end="" if output.endswith("\n") else "\n")
        if code != 0:
            failed.append(name)
    print(f"{len(names) - len(failed)} of {len(names)} modules passed"
          + (": failed " + ", ".join(failed) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
