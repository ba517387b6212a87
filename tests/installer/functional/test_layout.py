"""The backend's folders are its layers: each imports only those below it.
Its tests are laid out as strictly: one file a module, one a README section.
Their runner of child Pythons is `python -c` to the code it runs, and no
module reads at import what would make that untrue.

Read from the source with ast, so an import inside a function counts as
much as one at the top, and nothing of the package is run.
"""

import ast
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import support

PACKAGE = support.INSTALLER / "quorvane_backend"

# Bottom first. A folder (or top-level module) imports itself and the floors
# below; never one beside it on its own floor, never one above.
FLOORS = [
    ["fs"],                        # link-safe primitives: nothing of ours
    ["product", "errors", "log"],
    ["ownership"],                 # marker, origin, hidden names, lock, records
    ["messages"],                  # what the user is told
    ["system"],                    # outside the destination: shortcuts, entry, journal
    ["steps"],                     # what both operations resume after a kill
    ["install", "uninstall"],      # the two operations, each unaware of the other
    ["web"],                       # the page's server, guard, app and jobs
    ["cli"],                       # the command line, unattended runs
]
FLOOR = {unit: n for n, units in enumerate(FLOORS) for unit in units}
# The uninstall's clean-up child runs this module's own source, alone.
SELF_CONTAINED = {"fs/nolinks.py"}


def modules(package=PACKAGE):
    return sorted(p.relative_to(package).as_posix() for p in package.rglob("*.py")
                  if "__pycache__" not in p.parts)


def unit_of(rel):
    """'web/app.py' -> 'web'; 'messages.py' -> 'messages'."""
    first = rel.split("/")[0]
    return first[:-3] if first.endswith(".py") else first


def imports(rel, source):
    """Each import of ours in source as (line, the unit it reaches)."""
    package = ["quorvane_backend"] + rel.split("/")[:-1]
    found = []
    for node in ast.walk(ast.parse(source, rel)):
        if isinstance(node, ast.ImportFrom):
            if node.level:
                if node.level > len(package):
                    found.append((node.lineno, "<above the package>"))
                    continue
                base = package[:len(package) - (node.level - 1)]
            else:
                base = []
            target = base + (node.module.split(".") if node.module else [])
            if target[:1] != ["quorvane_backend"]:
                continue
            if len(target) == 1:  # from quorvane_backend import x, y
                found += [(node.lineno, a.name) for a in node.names]
            else:
                found.append((node.lineno, target[1]))
        elif isinstance(node, ast.Import):
            for a in node.names:
                parts = a.name.split(".")
                if parts[0] == "quorvane_backend" and len(parts) > 1:
                    found.append((node.lineno, parts[1]))
    return found


def problems(package=PACKAGE):
    """What breaks the layering, one line each."""
    out = []
    for rel in modules(package):
        unit = unit_of(rel)
        if rel == "__init__.py":
            continue
        if unit not in FLOOR:
            out.append("%s: its folder %s has no floor in FLOORS" % (rel, unit))
            continue
        source = (package / rel).read_text(encoding="utf-8")
        for line, target in imports(rel, source):
            where = "%s:%d imports %s" % (rel, line, target)
            if rel in SELF_CONTAINED:
                out.append("%s: it runs alone, from its source, and may import nothing of ours"
                           % where)
            elif target == unit:
                continue
            elif unit == "fs":
                out.append("%s: fs/ imports nothing of ours outside it" % where)
            elif target not in FLOOR:
                out.append("%s, which is no part of the package" % where)
            elif FLOOR[target] == FLOOR[unit]:
                out.append("%s, beside it on its floor" % where)
            elif FLOOR[target] > FLOOR[unit]:
                out.append("%s, a floor above it" % where)
    return out


def words(text):
    """A name or heading as the words a test file's name is made of."""
    return re.findall(r"[a-z0-9]+", text.lower().replace("'", ""))


def headings(readme):
    titles, fenced = [], False
    for line in readme.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r"#{1,6} ", line):
            titles.append(line.split(" ", 1)[1].strip())
    return titles


def section_of(name, titles):
    """The heading a functional test file is named after: the very words, or
    else the shortest heading holding them all in their order."""
    want = words(name)

    def holds(title):
        it = iter(words(title))
        return all(w in it for w in want)
    if any(words(t) == want for t in titles):
        return next(t for t in titles if words(t) == want)
    found = sorted((t for t in titles if holds(t)), key=lambda t: len(words(t)))
    return found[0] if found else None


def misplaced(tests=support.TESTS, package=PACKAGE, readme=None):
    """What breaks the tests' layout, one line each: unit/test_<module>.py,
    functional/test_<README section>.py, nothing else beside support.py."""
    if readme is None:
        readme = (support.INSTALLER / "README.md").read_text(encoding="utf-8")
    out = []
    for path in sorted(tests.glob("test_*.py")):
        out.append("%s: a test file goes into unit/ or functional/" % path.name)
    by_name = {}
    for rel in modules(package):
        parts = rel[:-3].split("/")
        for name in {parts[-1], "_".join(parts)}:
            by_name.setdefault(name, set()).add(rel)
    owners = {}
    for path in sorted((tests / "unit").glob("test_*.py")):
        rels = by_name.get(path.stem[len("test_"):])
        if not rels:
            out.append("unit/%s: the package has no module %s.py"
                       % (path.name, path.stem[len("test_"):]))
            continue
        for rel in sorted(rels):
            owners.setdefault(rel, []).append("unit/" + path.name)
    titles = headings(readme)
    for path in sorted((tests / "functional").glob("test_*.py")):
        title = section_of(path.stem[len("test_"):], titles)
        if title is None:
            out.append("functional/%s: installer/README.md has no section of that name"
                       % path.name)
        else:
            owners.setdefault("section " + title, []).append("functional/" + path.name)
    for what, files in sorted(owners.items()):
        if len(files) > 1:
            out.append("%s: one file for %s" % (", ".join(files), what))
    return out


class LayersTest(unittest.TestCase):
    def test_no_import_runs_up_or_across(self):
        self.assertEqual(problems(), [])

    def test_the_rule_sees_a_planted_import(self):
        # A copy with one import of each kind that must be refused.
        planted = {
            "fs/nolinks.py": "import os\nfrom . import copying\n",
            "fs/copying.py": "from .. import errors\n",
            "install/survey.py": "from ..web import folder_picker\n",
            "uninstall/uninstall.py": "from ..install import install\n",
            "web/job.py": "def f():\n    from ..cli import command_line\n",
            "steps/removal.py": "import quorvane_backend.uninstall.handover\n",
            "ownership/marker.py": "from ..ownership import origin\nfrom .. import product\n",
            "newfolder/thing.py": "",
        }
        with tempfile.TemporaryDirectory() as name:
            tmp = Path(name)
            for rel, text in planted.items():
                (tmp / rel).parent.mkdir(parents=True, exist_ok=True)
                (tmp / rel).write_text(text)
            self.assertEqual(sorted(problems(tmp)), sorted([
                "fs/copying.py:1 imports errors: fs/ imports nothing of ours outside it",
                "fs/nolinks.py:2 imports fs: it runs alone, from its source, and may "
                "import nothing of ours",
                "install/survey.py:1 imports web, a floor above it",
                "newfolder/thing.py: its folder newfolder has no floor in FLOORS",
                "steps/removal.py:1 imports uninstall, a floor above it",
                "uninstall/uninstall.py:1 imports install, beside it on its floor",
                "web/job.py:2 imports cli, a floor above it",
            ]))

    def test_the_readme_names_every_module(self):
        readme = (support.INSTALLER / "README.md").read_text(encoding="utf-8")
        table = set(re.findall(r"`quorvane_backend/([\w/]+\.py)`", readme))
        table |= {folder + "/" + name
                  for folder, names in re.findall(r"^\| `quorvane_backend/(\w+)/` \| ([^|]+)\|",
                                                  readme, re.M)
                  for name in re.findall(r"`(\w+\.py)`", names)}
        ours = {rel for rel in modules() if not rel.endswith("__init__.py")}
        self.assertEqual(sorted(ours - table), [], "modules the README's table leaves out")
        self.assertEqual(sorted(table - ours), [], "modules the README's table names in vain")


class TestsLayoutTest(unittest.TestCase):
    def test_one_file_a_module_and_one_a_section(self):
        self.assertEqual(misplaced(), [])

    def test_the_rule_sees_each_misplaced_file(self):
        with tempfile.TemporaryDirectory() as name:
            tmp = Path(name)
            package, tests = tmp / "quorvane_backend", tmp / "tests"
            for rel in ("log/sink.py", "fs/names.py", "install/install.py"):
                (package / rel).parent.mkdir(parents=True, exist_ok=True)
                (package / rel).write_text("")
            for rel in ("test_loose.py", "unit/test_names.py", "unit/test_log_sink.py",
                        "unit/test_sink.py", "unit/test_nothing.py", "unit/test_install.py",
                        "functional/test_exit_codes.py", "functional/test_exit_codes_again.py",
                        "functional/test_the_pages_questions.py",
                        "functional/test_shortcuts_and_record.py",
                        "functional/test_shortcuts_entry_and_record.py"):
                (tests / rel).parent.mkdir(parents=True, exist_ok=True)
                (tests / rel).write_text("")
            readme = ("# Backend\n## Exit codes\n```\n## Not a heading\n```\n"
                      "### The page's questions\n"
                      "### Shortcuts, the Apps & features entry and the install record\n")
            self.assertEqual(misplaced(tests, package, readme), [
                "test_loose.py: a test file goes into unit/ or functional/",
                "unit/test_nothing.py: the package has no module nothing.py",
                "functional/test_exit_codes_again.py: installer/README.md has no section "
                "of that name",
                "unit/test_log_sink.py, unit/test_sink.py: one file for log/sink.py",
                "functional/test_shortcuts_and_record.py, "
                "functional/test_shortcuts_entry_and_record.py: one file for section "
                "Shortcuts, the Apps & features entry and the install record",
            ])


# Imports every backend module a second time, its standard modules already
# loaded, and names whatever module code reads what differs from process to
# process or from call to call: a forked run would see the fork server's.
READS_AT_IMPORT = r"""
import getpass, os, pwd, sys, time
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import zygote
zygote.import_backend(sys.argv[1])
for name in [n for n in sys.modules if n.split(".")[0] == "quorvane_backend"]:
    del sys.modules[name]
read = []

def at_import():
    frame = sys._getframe(2)
    while frame is not None:
        code = frame.f_code
        if code.co_name == "<module>" and "quorvane_backend" in code.co_filename:
            return "%s:%d" % (code.co_filename[len(sys.argv[1]) + 1:], frame.f_lineno)
        frame = frame.f_back

def watched(what, real, relative_only=False):
    def call(*args, **kwargs):
        # A path made absolute reads the working folder only when it is relative.
        where = None if relative_only and os.path.isabs(args[0]) else at_import()
        if where:
            read.append("%s %s" % (where, what))
        return real(*args, **kwargs)
    return call

class Environ(type(os.environ)):
    def __getitem__(self, key):
        where = at_import()
        if where:
            read.append("%s os.environ[%r]" % (where, key))
        return super().__getitem__(key)

    def __iter__(self):
        where = at_import()
        if where:
            read.append("%s os.environ" % where)
        return super().__iter__()

os.environ.__class__ = Environ
for module, names in ((os, "getcwd getcwdb getuid geteuid getgid getlogin getpid getppid "
                           "urandom".split()),
                      (os.path, ["expanduser"]),
                      (time, "time time_ns monotonic localtime gmtime strftime".split()),
                      (pwd, ["getpwuid", "getpwnam"]), (getpass, ["getuser"])):
    for name in names:
        setattr(module, name, watched("%s.%s" % (module.__name__, name), getattr(module, name)))
for name in ("abspath", "realpath"):
    setattr(os.path, name, watched("os.path." + name, getattr(os.path, name), True))
zygote.import_backend(sys.argv[1])
print("\n".join(read))
"""


class RunsAsPythonDashC(unittest.TestCase):
    def test_what_the_code_sees_and_how_it_ends(self):
        cases = [
            # (code, args, what the run gives back)
            ("import sys; print(sys.argv[0], sys.argv[2:], __name__)", ("a", 2),
             (0, "-c ['a', '2'] __main__\n")),
            ("import sys; print(sys.stdin.read() == '')", (), (0, "True\n")),
            ("import sys; print('out'); sys.stdout.flush(); print('err', file=sys.stderr)", (),
             (0, "out\nerr\n")),
            ("import sys; sys.exit(3)", (), (3, "")),
            ("import sys; sys.exit('it failed')", (), (1, "it failed\n")),
            ("import os; os._exit(9)", (), (9, "")),
            ("import os, signal; os.kill(os.getpid(), signal.SIGTERM)", (), (-15, "")),
            ("import threading, time\n"
             "threading.Thread(target=lambda: (time.sleep(0.2), print('joined'))).start()",
             (), (0, "joined\n")),
            ("import atexit; atexit.register(print, 'at exit')", (), (0, "at exit\n")),
        ]
        for code, args, expected in cases:
            with self.subTest(code=code):
                p = support.run_python(code, *args)
                self.assertEqual((p.returncode, p.stdout), expected)
        p = support.run_python("raise ValueError('boom')")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stdout.endswith("ValueError: boom\n"), p.stdout)

    def test_its_environment_and_folder_are_the_callers(self):
        folder = support.scratch(self)
        code = "import os; print(os.getcwd()); print(sorted(os.environ.items()))"
        p = support.run_python(code, env={"ONLY": "this"}, cwd=folder)
        self.assertEqual(p.stdout, "%s\n[('ONLY', 'this')]\n" % os.path.realpath(folder))
        # Without env or cwd: the test process's own, as they are now; its umask too.
        os.environ["QRV_RUNNER_PROBE"] = "now"
        self.addCleanup(os.environ.pop, "QRV_RUNNER_PROBE")
        here = os.getcwd()
        os.chdir(folder)
        self.addCleanup(os.chdir, here)
        old = os.umask(0o077)
        self.addCleanup(os.umask, old)
        p = support.run_python("import os; print(os.environ['QRV_RUNNER_PROBE'], os.getcwd(),"
                               " oct(os.umask(0)))")
        self.assertEqual(p.stdout, "now %s 0o77\n" % os.path.realpath(folder))

    def test_one_run_changes_nothing_for_the_next(self):
        change = ("import sys\nfrom quorvane_backend.fs import door\nprint(door.BY_FD)\n"
                  "door.BY_FD = 'changed'\nsys.modules['quorvane_backend.fs.door'].X = 1\n")
        first, second = support.run_python(change), support.run_python(change)
        self.assertEqual(first.stdout, second.stdout)
        self.assertNotIn("changed", second.stdout)

    def test_past_its_time_it_is_killed(self):
        pid_file = support.scratch(self) / "pid"
        code = ("import os, sys, time\nopen(sys.argv[2], 'w').write(str(os.getpid()))\n"
                "print('started', flush=True)\ntime.sleep(600)")
        with self.assertRaises(subprocess.TimeoutExpired) as caught:
            support.run_python(code, pid_file, timeout=support.bound(3))
        self.assertIn("started", caught.exception.output)
        pid = int(pid_file.read_text())
        deadline = support.time.monotonic() + support.EVENT
        while Path("/proc/%d" % pid).exists() and support.time.monotonic() < deadline:
            support.time.sleep(0.05)
        self.assertFalse(Path("/proc/%d" % pid).exists(), "the run lives on")


class WhatTheRunnerRestsOn(unittest.TestCase):
    def test_no_backend_module_reads_what_differs_per_process_at_import(self):
        # A fresh interpreter: the recording must see the modules' first import.
        p = subprocess.run([sys.executable, "-c", READS_AT_IMPORT, str(support.INSTALLER),
                            str(support.TESTS)], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=support.RUN)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(p.stdout.strip(), "", "read when imported, so a forked run would "
                         "see the fork server's:\n" + p.stdout)


if __name__ == "__main__":
    unittest.main()
