"""Builds the baseline programs with the Windows build's cross compiler,
linked with the stand-ins' record code so they time themselves alike."""
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "tests", "e2e", "fixtures")
SOURCES = os.path.join(os.path.dirname(HERE), "src")
# The launcher's compiler and thread model, so both load the same runtime.
COMPILER = "x86_64-w64-mingw32-g++-win32"
# Each with the launcher's sources it links.
BASELINES = {
    "browser_start_baseline": (),
    "start_chain_baseline": (),
    "sweep_timing": ("window/sweep_stale_profiles.cpp", "platform/paths.cpp",
                     "platform/absent_errors.cpp", "platform/file_ops_win32.cpp",
                     "platform/tree_removal.cpp"),
}


def build_baselines(build):
    """{name: path of the built exe} under BUILD/bench-baselines."""
    out = os.path.join(build, "bench-baselines")
    os.makedirs(out, exist_ok=True)
    built = {}
    for name, linked in BASELINES.items():
        exe = os.path.join(out, name + ".exe")
        subprocess.run(
            [COMPILER, "-std=c++17", "-O2", "-Wall", "-Wextra", "-municode",
             "-DUNICODE", "-D_UNICODE", "-static", "-I", FIXTURES, "-I", SOURCES,
             os.path.join(HERE, name + ".cpp"), os.path.join(FIXTURES, "record.cpp"),
             *[os.path.join(SOURCES, source) for source in linked],
             "-o", exe], check=True, stdin=subprocess.DEVNULL)
        built[name] = exe
    return built


C_COMPILER = "x86_64-w64-mingw32-gcc-win32"
# The load probe without a C runtime, alone and with the DLLs the launcher
# no longer imports at load time.
LOAD_PROBES = {
    "load_probe": ([], []),
    "load_probe_ui_dlls": (["-DQRV_IMPORT_UI_DLLS"], ["-luser32", "-lshell32", "-lole32"]),
}


def build_load_probes(build):
    """{name: path of the built exe} under BUILD/bench-baselines."""
    out = os.path.join(build, "bench-baselines")
    os.makedirs(out, exist_ok=True)
    built = {}
    for name, (defines, libs) in LOAD_PROBES.items():
        exe = os.path.join(out, name + ".exe")
        subprocess.run(
            [C_COMPILER, "-O2", "-Wall", "-Wextra", "-nostdlib", "-e", "ProbeEntry",
             "-mwindows", *defines, os.path.join(HERE, "load_probe.c"), "-o", exe,
             "-lkernel32", *libs], check=True, stdin=subprocess.DEVNULL)
        built[name] = exe
    return built
