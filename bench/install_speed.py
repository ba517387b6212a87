#!/usr/bin/env python3
"""The backend's install against `cp -a` of the same tree on the same disk:

    bench/install_speed.py [WORK [ROUNDS]]

The real backend runs natively with this machine's python3, from a copy of
installer/ whose payload is the measured tree; a client holds the page's
event stream open (with the token) for the whole install, as the page does.
An install is timed from its POST to the stream's "done"; `cp -a` by its
own process. Each payload is installed checked (with the manifest `make dist`
writes) and unchecked (without it: the copy as it was before the check), and
the time from the backend's start to the page's first answer, which waits
for the check, is taken for both. The two alternate in interleaved rounds, warm cache, and every
copy is deleted and the disk synced before the next run starts."""
import http.client
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
ROUNDS = 11
SMALL_FILES = 20000
SMALL_FOLDERS = (20, 10)  # 20 folders of 10 folders of 100 files
BIG_MIB = 1024
SEED = 7
READY = b"QRV_INSTALLER_READY "
TIMEOUT = 300
MANIFEST = "payload-manifest.txt"


def _write_random(path, size, rng):
    with open(path, "wb") as f:
        left = size
        while left:
            block = min(left, 8 << 20)
            f.write(rng.randbytes(block))
            left -= block


def _payloads():
    """{name: (description, builder)}: each builder fills an empty folder."""
    def small(folder):
        rng = random.Random(SEED)
        outer, inner = SMALL_FOLDERS
        per = SMALL_FILES // (outer * inner)
        for a in range(outer):
            for b in range(inner):
                sub = os.path.join(folder, "pkg%02d" % a, "mod%02d" % b)
                os.makedirs(sub)
                for c in range(per):
                    _write_random(os.path.join(sub, "file%03d.dat" % c),
                                  rng.randint(256, 8192), rng)

    def big(folder):
        _write_random(os.path.join(folder, "big.bin"), BIG_MIB << 20, random.Random(SEED))
    return {"small": ("%d small files (256 B–8 KiB)" % SMALL_FILES, small),
            "big": ("one %d MiB file" % BIG_MIB, big)}


def prepare(work, name, description, builder):
    """work/NAME/installer: the backend's code and ui beside a payload built once."""
    base = os.path.join(work, name)
    installer = os.path.join(base, "installer")
    stamp = os.path.join(base, "payload.done")
    payload = os.path.join(installer, "payload")
    if not os.path.exists(stamp) or open(stamp).read() != description:
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(payload)
        builder(payload)
        with open(stamp, "w") as f:
            f.write(description)
    for part in ("quorvane_backend", "ui"):
        shutil.rmtree(os.path.join(installer, part), ignore_errors=True)
        shutil.copytree(os.path.join(TOP, "installer", part), os.path.join(installer, part),
                        ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.path.join(TOP, "installer", "backend.py"), installer)
    subprocess.run([sys.executable, os.path.join(TOP, "tools", "payload_manifest.py"), payload,
                    os.path.join(base, MANIFEST)], check=True)
    return base


def _manifest(base, checked):
    """Puts the manifest beside the payload, or takes it away."""
    shipped = os.path.join(base, "installer", MANIFEST)
    if checked:
        shutil.copy(os.path.join(base, MANIFEST), shipped)
    elif os.path.exists(shipped):
        os.unlink(shipped)


class Backend:
    def __init__(self, base):
        self.started = time.perf_counter()
        home = os.path.join(base, "home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, PYTHONUTF8="1", PYTHONIOENCODING="utf-8",
                   PYTHONDONTWRITEBYTECODE="1")
        env.pop("XDG_DATA_HOME", None)
        self.proc = subprocess.Popen(
            ["python3", "-u", os.path.join(base, "installer", "backend.py"), "--port", "0"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        line = self.proc.stdout.readline()
        if not line.startswith(READY):
            self.stop()
            raise RuntimeError("backend did not start: %r" % line)
        url = line[len(READY):].decode().strip()
        self.port = int(url.split(":")[2].split("/")[0])
        self.token = url.split("token=", 1)[1]
        # Its log must not fill the pipe.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def peak_rss(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def install_once(base, dest, checked=True):
    """(seconds from POST to "done" on the stream, states received, peak RSS,
    seconds from the backend's start to its answer to the page's first question)."""
    _manifest(base, checked)
    backend = Backend(base)
    try:
        ask = http.client.HTTPConnection("127.0.0.1", backend.port, timeout=TIMEOUT)
        ask.request("GET", "/api/info", headers={"X-Quorvane-Token": backend.token})
        info = json.loads(ask.getresponse().read())
        welcome = time.perf_counter() - backend.started
        ask.close()
        if info["payload"]["state"] != ("ok" if checked else "unchecked"):
            raise RuntimeError("payload check: %s" % info["payload"])
        stream = http.client.HTTPConnection("127.0.0.1", backend.port, timeout=TIMEOUT)
        stream.request("GET", "/api/events", headers={"X-Quorvane-Token": backend.token})
        events = stream.getresponse()
        json.loads(events.readline())  # the idle state, so the stream is counted open
        body = json.dumps({"destination": dest}).encode()
        post = http.client.HTTPConnection("127.0.0.1", backend.port, timeout=TIMEOUT)
        start = time.perf_counter()
        post.request("POST", "/api/install", body, {
            "X-Quorvane-Token": backend.token, "Content-Type": "application/json",
            "Origin": "http://127.0.0.1:%d" % backend.port})
        answer = post.getresponse()
        if answer.status != 202:
            raise RuntimeError("install refused: %s" % answer.read())
        answer.read()
        states = 0
        while True:
            message = json.loads(events.readline())
            if message.get("ping"):
                continue
            states += 1
            if message["phase"] not in ("idle", "running"):
                break
        elapsed = time.perf_counter() - start
        if message["phase"] != "done":
            raise RuntimeError("install ended %s: %s" % (message["phase"], message["message"]))
        stream.close()
        post.close()
        return elapsed, states, backend.peak_rss(), welcome
    finally:
        backend.stop()


def copy_once(base, dest):
    start = time.perf_counter()
    subprocess.run(["cp", "-a", os.path.join(base, "installer", "payload"), dest], check=True)
    return time.perf_counter() - start


def _fresh(dest):
    shutil.rmtree(dest, ignore_errors=True)
    os.sync()  # the last run's writes must not land on the next one
    return dest


def measure(work, rounds, interleaved):
    """{payload name: {"install": [...], "cp": [...]}} and the payloads' descriptions."""
    results, described = {}, {}
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    for name, (description, builder) in _payloads().items():
        base = prepare(work, name, description, builder)
        described[name] = description
        results[name] = interleaved(rounds, {
            "install": lambda: install_once(base, _fresh(os.path.join(out, "installed"))),
            "unchecked": lambda: install_once(base, _fresh(os.path.join(out, "installed")),
                                              checked=False),
            "cp": lambda: copy_once(base, _fresh(os.path.join(out, "copied"))),
        })
        _fresh(os.path.join(out, "installed"))
        _fresh(os.path.join(out, "copied"))
    return results, described


def section(work, rounds, interleaved, report):
    """The bench report's section: (title, lead, header, rows)."""
    results, described = measure(work, rounds, interleaved)
    rows = []
    for name, timed in results.items():
        installs = [t for t, _, _, _ in timed["install"]]
        ratios = [a / b for a, b in zip(installs, timed["cp"])]
        rows.append(["Install ÷ `cp -a`, %s" % described[name], report.ms(installs),
                     report.ms(timed["cp"]), report.ratio(ratios)])
    for name, timed in results.items():
        checked = [t for t, _, _, _ in timed["install"]]
        unchecked = [t for t, _, _, _ in timed["unchecked"]]
        rows.append(["Install checked ÷ unchecked (the copy without a manifest), %s"
                     % described[name], report.ms(checked), report.ms(unchecked),
                     report.ratio([a / b for a, b in zip(checked, unchecked)])])
    for name, timed in results.items():
        checked = [w for _, _, _, w in timed["install"]]
        unchecked = [w for _, _, _, w in timed["unchecked"]]
        rows.append(["Backend's start → first answer to the page (the check ends before it),"
                     " checked ÷ unchecked, %s" % described[name], report.ms(checked),
                     report.ms(unchecked),
                     report.ratio([a / b for a, b in zip(checked, unchecked)])])
    for name, timed in results.items():
        states = [s for _, s, _, _ in timed["install"]]
        rates = [s / t for t, s, _, _ in timed["install"]]
        rows.append(["States the page's stream received, %s" % described[name],
                     "%d (%d–%d); at most %.1f a second" % (
                         report.summary(states)[0], min(states), max(states), max(rates)),
                     "", ""])
    peak = max(rss for timed in results.values() for _, _, rss, _ in timed["install"])
    rows.append(["Backend's peak memory (VmHWM) over all installs",
                 "%.1f MiB" % (peak / 1024 / 1024), "", ""])
    lead = ("The reference backend, run natively on Linux with python3 (%s), installs"
            " into a new folder on the same disk as its payload while a client holds"
            " the page's event stream open; `cp -a` copies the same tree beside it."
            " %d interleaved rounds after one not counted, warm cache, the disk synced"
            " before each run. The install does not flush files to disk, so `cp -a`"
            " is not followed by `sync`. \"Install\" is the install checked against"
            " the payload manifest `make dist` writes; \"unchecked\" the same payload"
            " without a manifest, the copy as it was before the check. The check runs"
            " from the backend's start and ends before the page's first answer, so it"
            " is timed there." % (sys.version.split()[0], rounds))
    return ("Install against a copy", lead, ["Measure", "Install", "cp -a", "Ratio"], rows)


def main(argv):
    import importlib.machinery
    work = os.path.abspath(argv[1] if len(argv) > 1 else
                           os.path.join(TOP, "build", "bench-install"))
    rounds = int(argv[2]) if len(argv) > 2 else ROUNDS
    sys.dont_write_bytecode = True
    sys.path[:0] = [HERE, os.path.join(TOP, "tests", "e2e"), os.path.join(TOP, "tests", "exe")]
    run = importlib.machinery.SourceFileLoader("bench_run", os.path.join(HERE, "run")).load_module()
    title, lead, header, rows = section(work, rounds, run.interleaved, run.report)
    print("\n".join([title, lead] + run.report.table(header, rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
