"""Runs the backend's test classes side by side, each in a process of its
own, a few at a time: most of their time is spent waiting on a child or a
timer. The slowest start first, so that a long one rarely starts last and
one big file per README section costs no time. Each class's output is
printed whole, in the order of the names, with its seconds.

    python3 tests/installer/run_classes.py [--jobs N]

Exits 1 when any class failed, or when SECONDS (the slow classes) names a
class there is not."""
import argparse
import ast
import os
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))

# Seconds each slow class took on two cores of a machine busy with other
# builds: they start first, the longest first. The rest follow by their
# source's size. A class that took SLOW seconds or more and is not here is
# named at the end.
SLOW = 15
SECONDS = {
    "functional.test_recovery_at_start.LargePayloadKillTest": 255,
    "functional.test_recovery_at_start.KilledRecoveryTest": 253,
    "functional.test_the_payload_manifest.PayloadCheckTest": 165,
    "functional.test_recovery_at_start.KilledUninstallTwiceTest": 159,
    "functional.test_uninstall.UninstallTest": 147,
    "functional.test_exit_codes.ExitCodeTest": 106,
    "functional.test_installing_without_the_page.UnattendedTest": 76,
    "functional.test_recovery_at_start.KilledInstallTest": 68,
    "functional.test_checking_an_install.VerifyTest": 67,
    "functional.test_uninstall.MadeFoldersTest": 61,
    "functional.test_the_door.PlainOutcomesTest": 44,
    "unit.test_holders.LinuxTest": 37,
    "functional.test_contract_with_the_launcher.FinishTest": 36,
    "functional.test_contract_with_the_launcher.AutoExitProcessTest": 28,
    "functional.test_contract_with_the_launcher.StopTest": 28,
    "functional.test_contract_with_the_launcher.BadStartTest": 24,
    "functional.test_replacing_an_earlier_install.ReplaceTest": 23,
    "functional.test_the_pages_questions.InstallApiTest": 23,
    "functional.test_the_door.ForgedRecordsTest": 20,
    "functional.test_how_an_install_works.InstallTest": 19,
    "functional.test_the_door.SeveralInstallsTest": 19,
    "functional.test_contract_with_the_launcher.BackendLogTest": 18,
    "functional.test_the_log_file.LogFileTest": 18,
    "functional.test_one_installer_per_destination.LockTest": 16,
    "functional.test_the_door.LinksAfterAKillTest": 15,
}


def classes():
    """The dotted names (module.Class) of the test classes that discovery finds,
    and those of the modules that failed to import: each is one name of its
    own, so that its error is shown."""
    found, broken = [], []

    def walk(suite):
        for item in suite:
            if isinstance(item, unittest.TestSuite):
                walk(item)
            else:
                cls = type(item)
                if cls.__module__ == "unittest.loader":
                    name = item.id().split("_FailedTest.", 1)[1]
                    broken.append(name)
                else:
                    name = "%s.%s" % (cls.__module__, cls.__qualname__)
                if name not in found:
                    found.append(name)

    walk(unittest.TestLoader().discover(HERE, pattern="test_*.py", top_level_dir=HERE))
    return sorted(found), broken


def source_sizes(names):
    """Each class's length in its module's source, in characters."""
    sizes = {}
    for module in {name.rsplit(".", 1)[0] for name in names}:
        path = os.path.join(HERE, *module.split(".")) + ".py"
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            source = f.read()
        lines = source.splitlines(keepends=True)
        for node in ast.parse(source, path).body:
            if isinstance(node, ast.ClassDef):
                sizes[module + "." + node.name] = sum(
                    len(line) for line in lines[node.lineno - 1:node.end_lineno])
    return sizes


def run(name):
    """(exit code, output, seconds) of one class's tests."""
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
    parser.add_argument("--jobs", type=int, default=3, help="classes at a time (default 3)")
    args = parser.parse_args()
    sys.dont_write_bytecode = True
    sys.path.insert(0, HERE)
    names, broken = classes()
    stale = sorted(name for name in set(SECONDS) - set(names)
                   if name.rsplit(".", 1)[0] not in broken)
    if stale:
        print("run_classes.py: SECONDS names classes there are not (moved or renamed?): "
              + ", ".join(stale))
        return 1
    sizes = source_sizes(names)
    order = sorted(names, key=lambda name: (name in SECONDS, SECONDS.get(name, 0),
                                            sizes.get(name, 0)), reverse=True)
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        started = {name: pool.submit(run, name) for name in order}
    failed = []
    for name in names:
        code, output, seconds = started[name].result()
        print(f"-- {name} ({seconds:.0f} s)")
        print(output, end="" if output.endswith("\n") else "\n")
        if code != 0:
            failed.append(name)
    unlisted = [name for name in names if name not in SECONDS
                and started[name].result()[2] >= SLOW]
    if unlisted:
        print("Slow, and not yet in SECONDS of run_classes.py: " + ", ".join(
            "%s (%.0f s)" % (name, started[name].result()[2]) for name in unlisted))
    print(f"{len(names) - len(failed)} of {len(names)} classes passed"
          + (": failed " + ", ".join(failed) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
