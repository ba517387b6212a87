"""Only the door deletes, moves aside or replaces: read from the package's own source."""

import ast
import os
import unittest

import support

PACKAGE = support.INSTALLER / "quorvane_backend"
DOOR = PACKAGE / "fs" / "door.py"

# Calls that delete, rename or overwrite an entry, by the name they are called by.
_OS = {"remove", "unlink", "rmdir", "removedirs", "rename", "renames", "replace", "truncate"}
_SHUTIL = {"rmtree", "move", "copyfile", "copy", "copy2", "copytree"}
_METHODS = {"unlink", "rmdir", "rename", "rmtree"}


def _mode_writes(node):
    """True for open(..., "w"/"a"/"x"/"+"), which truncates or writes by name."""
    args = list(node.args[1:2]) + [k.value for k in node.keywords if k.arg == "mode"]
    return any(isinstance(a, ast.Constant) and isinstance(a.value, str)
               and set(a.value) & set("wa+") for a in args)


def forbidden(tree):
    """(line, what) for each call outside the door that would remove or replace."""
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module in ("os", "shutil", "pathlib"):
            for alias in node.names:
                if alias.name in _OS | _SHUTIL:
                    found.append((node.lineno, "from %s import %s" % (node.module, alias.name)))
        if isinstance(node, ast.Attribute) and node.attr == "O_TRUNC":
            found.append((node.lineno, "O_TRUNC"))
        if not isinstance(node, ast.Call):
            continue
        f = node.func
        if isinstance(f, ast.Name) and f.id == "open" and _mode_writes(node):
            found.append((node.lineno, "open for writing"))
        if not isinstance(f, ast.Attribute):
            continue
        owner = f.value.id if isinstance(f.value, ast.Name) else None
        if owner == "door":
            continue
        if owner == "os" and f.attr in _OS:
            found.append((node.lineno, "os." + f.attr))
        elif owner == "shutil" and f.attr in _SHUTIL:
            found.append((node.lineno, "shutil." + f.attr))
        elif owner not in ("os", "shutil") and f.attr in _METHODS:
            found.append((node.lineno, "." + f.attr))
        elif owner not in ("os", "shutil") and f.attr in ("replace", "write_text",
                                                          "write_bytes", "touch"):
            # str.replace takes two arguments; Path.replace one.
            if f.attr != "replace" or len(node.args) + len(node.keywords) == 1:
                found.append((node.lineno, "." + f.attr))
    return found


def sources():
    """(name, source) of every module, and of each program the package hands a child."""
    for path in sorted(PACKAGE.rglob("*.py")):
        if path != DOOR:
            yield str(path.relative_to(PACKAGE)), path.read_text(encoding="utf-8")
    from quorvane_backend.uninstall import handover
    program = handover.program()
    door_source = DOOR.read_text(encoding="utf-8")
    # The child runs the door's own source, then its loop: the loop is held to the rule.
    yield "the clean-up child", program.replace(door_source, "", 1)


class OneDoorTest(unittest.TestCase):
    def test_nothing_but_the_door_removes_renames_or_replaces(self):
        found = []
        for name, source in sources():
            for line, what in forbidden(ast.parse(source)):
                found.append("%s:%d: %s" % (name, line, what))
        self.assertEqual(found, [], "only fs/door.py may delete, rename or replace")

    def test_the_check_sees_each_form_of_call(self):
        planted = "\n".join([
            "import os, shutil", "from os import unlink", "os.remove(p)", "os.rename(a, b)",
            "os.replace(a, b)", "shutil.rmtree(p)", "path.unlink()", "path.rename(q)",
            "path.replace(q)", "open(p, 'w')", "os.open(p, os.O_WRONLY | os.O_TRUNC)",
            "text.replace('a', 'b')", "open(p, 'rb')", "door.rename(a, 'x', b, 'y')"])
        lines = [line for line, _ in forbidden(ast.parse(planted))]
        self.assertEqual(sorted(set(lines)), list(range(2, 12)))

    def test_the_door_and_the_child_need_nothing_of_ours(self):
        tree = ast.parse(DOOR.read_text(encoding="utf-8"))
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom):
                self.assertEqual(node.level, 0, "fs/door.py imports %s" % node.module)
                self.assertNotIn("quorvane", node.module or "")
            if isinstance(node, ast.Import):
                for alias in node.names:
                    self.assertNotIn("quorvane", alias.name)


if __name__ == "__main__":
    unittest.main()
