"""One launcher folder per case inside the prefix's drive C, with the
launcher, the interpreter stand-ins it should find and their scripts."""
import os
import shutil

from . import records
from .wine_prefix import windows_path

INTERPRETERS = ("py", "python", "python3")


class CaseFolder:
    def __init__(self, prefix, path):
        self.prefix = prefix
        self.path = path
        self.windows = windows_path(prefix, path)
        self.launcher = os.path.join(path, "QuorvaneInstaller.exe")
        self.launcher_windows = self.windows + "\\QuorvaneInstaller.exe"


def make_case_folder(prefix, name, launcher_exe):
    path = os.path.join(prefix.drive_c, "e2e", name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    shutil.copyfile(launcher_exe, os.path.join(path, "QuorvaneInstaller.exe"))
    return CaseFolder(prefix, path)


def add_interpreter(case, name, script, stand_in_exe):
    """Puts the stand-in in the folder as `name`.exe, following `script`
    (directive lines; see interpreter_stand_in.cpp)."""
    if name not in INTERPRETERS:
        raise ValueError(f"not an interpreter the launcher tries: {name}")
    shutil.copyfile(stand_in_exe, os.path.join(case.path, name + ".exe"))
    with open(os.path.join(case.path, name + ".script"), "w", encoding="utf-8") as f:
        f.write("\n".join(script) + "\n")


def add_backend_script(case, in_installer_folder):
    """The stand-ins never read it; it only decides the path the launcher
    names."""
    folder = os.path.join(case.path, "installer") if in_installer_folder else case.path
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "backend.py"), "w") as f:
        f.write("# read by no one in these tests\n")


def interpreter_record(case, name):
    return records.read_record(os.path.join(case.path, name + ".record"))


def case_file(case, name):
    return os.path.join(case.path, name)


def touch(case, name):
    """Creates the file a stand-in's "wait" directive waits for."""
    with open(os.path.join(case.path, name), "w"):
        pass
