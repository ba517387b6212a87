"""What the release tests share: where the build and the sources are, and
commands that must succeed."""
import os
import subprocess

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The Windows build whose exe is shipped; tests/dist/run sets it.
BUILD = os.path.abspath(os.environ.get("QRV_WINDOWS_BUILD", os.path.join(TOP, "build", "windows")))


def checked(command, **options):
    """Runs COMMAND; on failure, fails with what it printed."""
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise AssertionError(f"{command[0]} exited {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def dist_environment(**settings):
    """This process's environment without any signing or time setting of
    the caller's, plus SETTINGS."""
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith("SIGN_") and name != "SOURCE_DATE_EPOCH"}
    environment.update(settings)
    return environment
