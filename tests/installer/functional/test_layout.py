"""The backend's folders are its layers: each imports only those below it.

Read from the source with ast, so an import inside a function counts as
much as one at the top, and nothing of the package is run.
"""

import ast
import re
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


if __name__ == "__main__":
    unittest.main()
