"""The exe's size after each step that made it small, rebuilt here from the
same sources with the cross compiler: each step keeps the ones before it,
and the last is what CMake builds, so its size must match the built exe."""
import concurrent.futures
import glob
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
SRC = os.path.join(TOP, "src")
DELAY_LOADED = ("user32", "shell32", "ole32")
LEAN = ["-ffunction-sections", "-fdata-sections"]
COMPILE_JOBS = 8

# (what the step does, what it changes), cumulative.
STEPS = [
    ("before: -O2, posix threads, icon frames as DIBs, all DLLs at load time", {}),
    ("icon frames as 32-bit RGBA PNG", {"icon": "png"}),
    ("-Os", {"optimise": "-Os"}),
    ("each function and datum in its own section, --gc-sections", {"gc": True}),
    ("-fno-exceptions -fno-rtti", {"no_eh": True}),
    ("a terminate handler that aborts: no demangler, no printf", {"abort": True}),
    ("win32 thread model: no winpthread", {"driver": "win32"}),
    ("user32, shell32 and ole32 delay-loaded", {"delay": True}),
]


def _run(command, cwd=None):
    subprocess.run(command, check=True, cwd=cwd, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)


def _delay_libs(out):
    libs = []
    for dll in DELAY_LOADED:
        lib = f"lib{dll}_delay.a"
        _run(["x86_64-w64-mingw32-dlltool", "--input-def",
              os.path.join(SRC, "platform", "delay_load", dll + ".def"),
              "--dllname", dll + ".dll", "--output-delaylib", lib], cwd=out)
        libs.append(os.path.join(out, lib))
    return libs + ["-ldelayimp"]


def _resources(out, icon):
    if icon == "png":
        ico = os.path.join(SRC, "launcher", "app.ico")
    else:
        ico = os.path.join(out, "dib.ico")
        if not os.path.exists(ico):
            _run(["python3", os.path.join(TOP, "tools", "make_icon.py"), "--dib", ico])
    rc = os.path.join(out, "resources-" + icon + ".rc")
    with open(rc, "w") as f:
        f.write('1 ICON "%s"\n' % ico.replace("\\", "/"))
    res = os.path.join(out, "resources-" + icon + ".o")
    _run(["x86_64-w64-mingw32-windres", "-O", "coff", "-i", rc, "-o", res])
    return res


def _link(out, index, options):
    sources = sorted(glob.glob(os.path.join(SRC, "*", "*.cpp")))
    if not options.get("abort"):
        sources = [s for s in sources if not s.endswith("terminate_handler.cpp")]
    compiler = f"x86_64-w64-mingw32-g++-{options.get('driver', 'posix')}"
    flags = [options.get("optimise", "-O2")]
    if options.get("gc"):
        flags += LEAN
    if options.get("no_eh"):
        flags += ["-fno-exceptions", "-fno-rtti"]
    step = os.path.join(out, f"step{index}")
    os.makedirs(step, exist_ok=True)

    def compile_one(source):
        obj = os.path.join(step, os.path.basename(source) + ".o")
        _run([compiler, "-std=c++17", "-DUNICODE", "-D_UNICODE", "-I", SRC,
              *flags, "-c", source, "-o", obj])
        return obj

    with concurrent.futures.ThreadPoolExecutor(COMPILE_JOBS) as pool:
        objects = list(pool.map(compile_one, sources))
    libs = _delay_libs(out) if options.get("delay") else []
    exe = step + ".exe"
    _run([compiler, "-mwindows", "-static", "-static-libgcc", "-static-libstdc++",
          "-s", *(["-Wl,--gc-sections"] if options.get("gc") else []), *objects,
          _resources(out, options.get("icon", "dib")), "-o", exe, *libs,
          "-lshell32", "-lole32"])
    return os.path.getsize(exe)


def size_steps(build):
    """[(step, bytes)] in order."""
    out = os.path.join(build, "bench-size-steps")
    os.makedirs(out, exist_ok=True)
    options, sizes = {}, []
    for index, (name, change) in enumerate(STEPS):
        options.update(change)
        sizes.append((name, _link(out, index, options)))
    return sizes
