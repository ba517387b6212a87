#!/usr/bin/env python3
"""How long the folder step's check takes, the one the page asks for as the
user types (POST /api/survey), when the payload, an earlier install or the
folder typed holds 200,000 files:

    bench/folder_step.py [WORK [ROUNDS [INSTALLER]]]

Each case runs in a fresh python3 with the backend's package imported (from
INSTALLER, by default this checkout's): a first check, then ROUNDS more of
the same folder, as keystrokes would ask. The trees are built once in WORK
and kept between runs."""
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
FILES = 200_000
PER_FOLDER = 1000
ROUNDS = 21

CHECK = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
from quorvane_backend.install import survey
payload, text, rounds = sys.argv[2], sys.argv[3], int(sys.argv[4])
times = []
for _ in range(rounds + 1):
    started = time.perf_counter()
    answer = survey.survey(text, payload)
    times.append(time.perf_counter() - started)
print(json.dumps({"times": times, "problem": answer["problem"],
                  "earlier": bool(answer["earlier"]), "moved": answer["moved"]}))
"""


def _fill(folder, count, per_folder):
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        sub = os.path.join(folder, "d%03d" % (i // per_folder)) if per_folder else folder
        if i % (per_folder or count) == 0:
            os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%06d.txt" % i), "wb") as f:
            f.write(b"x" * (i % 3000))


def _marker(dest, rels):
    data = {"product": "quorvane", "name": "Quorvane", "version": "0.9.0",
            "installed": "2026-01-01T00:00:00+0000", "files": rels,
            "stamps": [[i % 3000, 1767225600000000000 + i] for i in range(len(rels))]}
    with open(os.path.join(dest, ".quorvane-install.json"), "w") as f:
        json.dump(data, f, separators=(",", ":"))


def prepare(work):
    """{case: (payload, folder typed)}: built once, reused."""
    small = os.path.join(TOP, "installer", "payload")
    big = os.path.join(work, "payload")
    earlier = os.path.join(work, "earlier", "Quorvane")
    flat = os.path.join(work, "flat")
    done = os.path.join(work, "built-%d" % FILES)
    if not os.path.exists(done):
        subprocess.run(["rm", "-rf", big, os.path.dirname(earlier), flat], check=True)
        _fill(big, FILES, PER_FOLDER)
        _fill(earlier, FILES, PER_FOLDER)
        _marker(earlier, ["d%03d/f%06d.txt" % (i // PER_FOLDER, i) for i in range(FILES)])
        _fill(flat, FILES, 0)
        open(done, "w").close()
    return {"a payload of %d files, a new folder" % FILES: (big, os.path.join(work, "new")),
            "an earlier install of %d files there" % FILES: (small, earlier),
            "a folder of %d files, no subfolders (the files go into a new folder inside)"
            % FILES: (small, flat)}


def measure(work, rounds, installer):
    results = {}
    for name, (payload, typed) in prepare(work).items():
        p = subprocess.run([sys.executable, "-B", "-c", CHECK, installer, payload, typed,
                            str(rounds)], stdout=subprocess.PIPE, check=True, text=True,
                           env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        results[name] = json.loads(p.stdout)
    return results


def section(work, rounds, report, installer=None):
    """The bench report's section: (title, lead, header, rows)."""
    results = measure(work, rounds, installer or os.path.join(TOP, "installer"))
    rows = []
    for name, found in results.items():
        first, later = found["times"][0], found["times"][1:]
        rows.append([name, "%.1f ms" % (first * 1000), report.ms(later)])
    lead = ("The check behind each keystroke of the folder step (`survey.survey`, what"
            " POST /api/survey answers), natively with python3 (%s), warm cache: the"
            " first check of a fresh process, then %d more of the same folder, as"
            " typing asks. Goal: at most 50 ms. The first check pays for measuring the"
            " payload and reading the marker once; the page's backend measures the"
            " payload in the background as it starts, and reads the earlier install's"
            " marker for Welcome, so the folder step finds both done."
            % (sys.version.split()[0], rounds))
    return ("The folder step", lead, ["Case", "First check", "Each check after"], rows)


def splice(path, title, lead, header, rows, report):
    """Puts the section into an existing docs/benchmarks.md, before its notes."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    block = "\n".join(["## " + title, "", lead, ""] + report.table(header, rows)) + "\n\n"
    start = text.find("## " + title + "\n")
    if start >= 0:
        end = text.find("\n## ", start + 1)
        text = text[:start] + block + text[end + 1:]
    else:
        at = text.find("## Reading")
        text = text[:at] + block + text[at:]
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    sys.path.insert(0, HERE)
    import report
    work = os.path.abspath(argv[1] if len(argv) > 1 else
                           os.path.join(TOP, "build", "bench-folder-step"))
    rounds = int(argv[2]) if len(argv) > 2 else ROUNDS
    installer = os.path.abspath(argv[3]) if len(argv) > 3 else None
    title, lead, header, rows = section(work, rounds, report, installer)
    print("\n".join([title, lead] + report.table(header, rows)))
    if os.environ.get("SPLICE"):
        splice(os.environ["SPLICE"], title, lead, header, rows, report)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
