"""docs/promises.md: each promise of the READMEs, the modules that keep it and
the tests that prove it, made from tools/mutants.json alone.

A promise there names its README and the section (a heading) that makes it;
each fault names the promise it would break. The modules of a promise are
the files its faults are planted in, its tests those the faults' test
commands run (for a fault without one, the module's own test file in its
suite). tools/mutants --promises writes the table, --check fails when it
is stale.
"""

import ast
import functools
import re
import shlex
from pathlib import Path

TABLE = "docs/promises.md"


def headings(root, readme):
    """The section titles of a README, in order."""
    path = root / readme
    if not path.is_file():
        return []
    titles = []
    fenced = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            fenced = not fenced
        m = None if fenced else re.match(r"#{1,6} (.+?)\s*$", line)
        if m:
            titles.append(m.group(1))
    return titles


def problems(root, data):
    """What keeps the table from being made: each a line to print."""
    out = []
    promises = data.get("promises", [])
    ids = [p.get("id") for p in promises]
    known = set(ids)
    for i in sorted({i for i in ids if ids.count(i) > 1}):
        out.append("promise %s is listed twice" % i)
    sections = {}
    for p in promises:
        if not all(isinstance(p.get(k), str) and p[k] for k in ("id", "readme", "section", "promise")):
            out.append("promise %r needs id, readme, section and promise" % p.get("id"))
            continue
        if p["readme"] not in sections:
            sections[p["readme"]] = headings(root, p["readme"])
        if p["section"] not in sections[p["readme"]]:
            out.append("promise %s: %s has no section %r" % (p["id"], p["readme"], p["section"]))
    used = set()
    for m in data["faults"]:
        name = m.get("promise")
        if name not in known:
            out.append("fault %s names no known promise (%r): give it \"promise\": the id of "
                       "the README promise it breaks, from \"promises\" at the top, or add one"
                       % (m["id"], name))
        used.add(name)
    for p in promises:
        if p.get("id") not in used:
            out.append("promise %s: no fault names it" % p.get("id"))
    for m in data["faults"]:
        for name in missing_tests(root, m):
            out.append("fault %s: its test command names %s, which is not there (moved or "
                       "renamed?)" % (m["id"], name))
    return out


@functools.lru_cache(maxsize=None)
def _defined(path):
    """Every class of a Python file, and each as Class.method; each file parsed once."""
    names = set()
    for node in ast.parse(path.read_text(encoding="utf-8"), str(path)).body:
        if isinstance(node, ast.ClassDef):
            names.add(node.name)
            names.update("%s.%s" % (node.name, item.name) for item in node.body
                         if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)))
    return names


def missing_tests(root, fault):
    """The arguments of a fault's `python3 -m unittest` command that name no test file,
    class or method."""
    try:
        words = shlex.split(fault.get("test") or "")
    except ValueError:
        return []
    folder = root
    if len(words) > 3 and words[0] == "cd" and words[2] == "&&":
        folder = root / words[1]
        words = words[3:]
    if words[:3] != ["python3", "-m", "unittest"] or words[3:4] == ["discover"]:
        return []
    missing = []
    for arg in words[3:]:
        if arg.startswith("-"):
            continue
        path, name = _python_module(root, folder, arg)
        if path is None or (name is not None and name not in _defined(root / path)):
            missing.append(arg)
    return missing


def own_test_file(root, module):
    """tests/**/<stem>_test.cpp for a C++ module, if there is one."""
    stem = Path(module).stem
    found = sorted(root.glob("tests/**/%s_test.cpp" % stem))
    return found[0].relative_to(root).as_posix() if found else None


def _python_module(root, folder, dotted):
    """(file, test name or None) of a unittest argument such as unit.test_x.Case.test_y."""
    parts = dotted.split(".")
    for k in range(len(parts), 0, -1):
        path = (folder / Path(*parts[:k])).with_suffix(".py")
        if path.is_file():
            rest = ".".join(parts[k:])
            return path.relative_to(root).as_posix(), rest or None
    return None, None


def _e2e_test(root, name):
    """(file, name or None) of an argument of tests/e2e/run: a file or a test's name (prefix)."""
    folder = root / "tests" / "e2e"
    if (folder / (name + ".py")).is_file():
        return "tests/e2e/%s.py" % name, None
    for path in sorted(folder.glob("test_*.py")):
        if re.search(r"def %s\w*\(" % re.escape(name), path.read_text(encoding="utf-8")):
            return path.relative_to(root).as_posix(), name
    return None, None


def tests_of(root, data, fault):
    """What a fault's test command runs: a list of (file or None, name or None, note or None).

    A file with name None stands for the whole file, and its note, if any,
    says more of it; a None file carries a note naming what was run (a whole
    suite, a command read as is)."""
    suite = fault["suite"]
    command = fault.get("test")
    if not command:
        own = own_test_file(root, fault["file"]) if fault["file"].endswith(".cpp") else None
        if own:
            return [(own, None, "its own test; the fault runs the whole %s suite" % suite)]
        return [(None, None, "the whole %s suite" % suite)]
    try:
        words = shlex.split(command)
    except ValueError:
        return [(None, None, "`%s`" % command)]
    folder = root
    if len(words) > 3 and words[0] == "cd" and words[2] == "&&":
        folder = root / words[1]
        words = words[3:]
    found = []
    if words[:3] == ["python3", "-m", "unittest"]:
        args = words[3:]
        if args[:1] == ["discover"]:
            start, pattern = ".", "test*.py"
            for flag, value in zip(args, args[1:]):
                if flag == "-s":
                    start = value
                elif flag == "-p":
                    pattern = value
            if re.search(r"[*?\[]", pattern):
                return [(None, None, "every `%s` in %s" % (pattern, start))]
            found = sorted((folder / start).glob("**/" + pattern))
            if found:
                return [(path.relative_to(root).as_posix(), None, None) for path in found]
        else:
            for arg in args:
                path, name = _python_module(root, folder, arg)
                if path is None:
                    break
                found.append((path, name, None))
            else:
                return found
    elif words[:1] == ["tests/e2e/run"] and len(words) > 2:
        for arg in words[2:]:
            path, name = _e2e_test(root, arg)
            if path is None:
                break
            found.append((path, name, None))
        else:
            return found
    elif words[:2] == ["node", "--test"]:
        files = [w for w in words[2:] if (folder / w).is_file()]
        if files:
            return [((folder / w).relative_to(root).as_posix(), None, None) for w in files]
    elif words[:1] == ["ctest"]:
        picks = [v for f, v in zip(words, words[1:]) if f == "-R"]
        skips = [v for f, v in zip(words, words[1:]) if f == "-E"]
        note = "the %s suite" % suite
        if picks:
            note += ", tests matching `%s`" % picks[0]
        if skips:
            note += ", all but `%s`" % skips[0]
        own = own_test_file(root, fault["file"])
        return ([(own, None, None)] if own else []) + [(None, None, note)]
    return [(None, None, "`%s`" % command)]


def _slug(title):
    """The anchor a Markdown viewer gives a heading."""
    return re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")


def _cell(text):
    return text.replace("|", "\\|").replace("\n", " ")


def _link(path):
    return "[%s](../%s)" % (path, path)


def _tests_cell(root, data, faults):
    order, names, asides, notes = [], {}, {}, []
    for m in faults:
        for path, name, note in tests_of(root, data, m):
            if path is None:
                if note not in notes:
                    notes.append(note)
                continue
            if path not in names:
                order.append(path)
                names[path] = []
            if name is None:
                names[path].append(None)
            elif name not in names[path]:
                names[path].append(name)
            if note:
                asides[path] = note
    lines = []
    for path in order:
        parts = names[path]
        text = _link(path)
        if None not in parts:
            text += ": " + ", ".join(parts)
        if path in asides:
            text += " (%s)" % asides[path]
        lines.append(text)
    lines += notes
    return "<br>".join(_cell(x) for x in lines)


def render(root, data):
    """The text of docs/promises.md."""
    by_promise = {}
    for m in data["faults"]:
        by_promise.setdefault(m["promise"], []).append(m)
    promises = data["promises"]
    readmes = []
    for p in promises:
        if p["readme"] not in readmes:
            readmes.append(p["readme"])
    readmes.sort(key=lambda r: (r.count("/"), r))
    out = [
        "# What the READMEs promise, and the tests that prove it",
        "",
        "Made by `tools/mutants --promises` from tools/mutants.json: do not edit it by hand.",
        "`tools/mutants --check`, part of `make test`, fails when it is stale.",
        "",
        "Each row is one promise a README makes, under the section that makes it:",
        "the modules that keep it, the tests that prove it, and the faults planted",
        "in those modules that would break it, each with what a user would lose.",
        "`tools/mutants FAULT` plants one fault and runs its tests. A fault marked",
        "*left* is caught by no test; its entry in tools/mutants.json says why that",
        "is fine. Each fault names its promise (`\"promise\"`); the promises, with",
        "their README and section, are listed at the top of tools/mutants.json.",
        "",
    ]
    toc = []
    body = []
    for readme in readmes:
        order = headings(root, readme)
        mine = [p for p in promises if p["readme"] == readme]
        mine.sort(key=lambda p: order.index(p["section"]))
        title = readme
        toc.append("- [%s](#%s)" % (title, _slug(title)))
        body.append("## %s" % title)
        section = None
        for p in mine:
            if p["section"] != section:
                section = p["section"]
                toc.append("  - [%s](#%s)" % (section, _slug(section)))
                body += ["", "### %s" % section, "",
                         "| promise | modules | tests | faults that break it |",
                         "| --- | --- | --- | --- |"]
            faults = by_promise[p["id"]]
            modules = []
            for m in faults:
                if m["file"] not in modules:
                    modules.append(m["file"])
            broken = []
            for m in faults:
                tag = "`%s`%s" % (m["id"], " (*left*)" if m.get("left") else "")
                broken.append("%s: %s" % (tag, m["why"]))
            body.append("| %s | %s | %s | %s |" % (
                _cell(p["promise"]),
                "<br>".join(_cell(_link(x)) for x in modules),
                _tests_cell(root, data, faults),
                "<br>".join(_cell(x) for x in broken)))
        body.append("")
    return "\n".join(out + toc + [""] + body).rstrip("\n") + "\n"


def stale(root, data):
    """True when docs/promises.md is not what render() makes now."""
    path = root / TABLE
    return not path.is_file() or path.read_text(encoding="utf-8") != render(root, data)


def write(root, data):
    path = root / TABLE
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(render(root, data), encoding="utf-8")
