"""What the page may ask of one run: the install's table and the uninstall's.

The app picks one table for the whole run; the server looks each request up
in it and answers anything else with a 404. A route gets the request's
handler (to answer through) and, for a POST, the JSON object sent.
"""

import logging
from typing import Callable, Dict, NamedTuple

from .. import product
from ..errors import InstallError
from ..install import survey
from . import folder_picker, licence
from .job import AlreadyRunning

log = logging.getLogger("quorvane")

ENDING_BUTTONS = ("Finish", "Close", "Cancel")


class Routes(NamedTuple):
    page: str  # the file of ui/ served at /
    get: Dict[str, Callable]
    post: Dict[str, Callable]


def _info(h):
    h.send_json(200, h.app.info())


def _events(h):
    h.stream_state()


def _licence(h):
    try:
        text = licence.text(h.app.payload_dir)
    except (OSError, ValueError) as e:
        log.error("Cannot read the licence: %s", e)
        return h.send_json(500, {"error": "The licence text cannot be read."})
    if text is None:
        return h.send_json(404, {"error": "This product has no licence text."})
    h.send_json(200, {"text": text, "name": product.LICENSE_FILE})


def _install(h, body):
    replace_newer = body.get("replaceNewer", False)
    if not isinstance(replace_newer, bool):
        return h.send_json(400, {"error": "replaceNewer must be true or false."})
    options = {"start_menu": body.get("shortcuts", True),
               "desktop": body.get("desktopShortcut", False)}
    if not all(isinstance(v, bool) for v in options.values()):
        return h.send_json(400, {"error": "shortcuts and desktopShortcut are "
                                          "true or false."})
    try:
        h.app.job.start(body.get("destination"), replace_newer, options)
    except AlreadyRunning as e:
        return h.send_json(409, {"error": str(e)})
    except InstallError as e:
        log.info("Destination refused: %s", e)
        return h.send_json(400, {"error": str(e), "detail": e.detail})
    h.send_json(202, h.app.job.state.snapshot())


def _uninstall(h, body):
    try:
        h.app.job.start()
    except AlreadyRunning as e:
        return h.send_json(409, {"error": str(e)})
    h.send_json(202, h.app.job.state.snapshot())


def _survey(h, body):
    text = body.get("destination")
    where_only = body.get("whereOnly", False)
    if not isinstance(where_only, bool):
        return h.send_json(400, {"error": "whereOnly must be true or false."})
    try:
        answer = h.app.checks.timed(
            lambda: survey.survey(text, h.app.payload_dir, where_only=where_only), text)
    except survey.SurveyError as e:
        return h.send_json(400, {"error": str(e)})
    except InstallError as e:  # the drive does not answer
        return h.send_json(200, {"problem": str(e), "destination": None})
    h.send_json(200, answer)


def _folders(h, body):
    path = body.get("path")
    try:
        if path is None:
            return h.send_json(200, folder_picker.roots())
        h.send_json(200, folder_picker.listing(path, nearest=body.get("nearest") is True))
    except folder_picker.FolderError as e:
        h.send_json(400, {"error": str(e)})


def _new_folder(h, body):
    try:
        made = folder_picker.create(body.get("parent"), body.get("name"))
        log.info("Created the folder %s", made)
        h.send_json(201, folder_picker.listing(made))
    except folder_picker.FolderError as e:
        h.send_json(400, {"error": str(e)})


def _cancel(h, body):
    h.app.job.cancel()
    h.send_json(202, h.app.job.state.snapshot())


def _finish(h, body):
    if h.app.job.state.running:
        return h.send_json(409, {"error": "Wait for the installation to end."})
    start, show = body.get("launch", False), body.get("openFolder", False)
    if not isinstance(start, bool) or not isinstance(show, bool):
        return h.send_json(400, {"error": "launch and openFolder must be true or false."})
    # Which button ended the run, for the log.
    button = body.get("button", "Finish")
    if button not in ENDING_BUTTONS:
        return h.send_json(400, {"error": "button must be one of %s."
                                          % ", ".join(ENDING_BUTTONS)})
    h.send_json(200, {"ok": True})
    h.app.finish(start=start, show=show, button=button)


_GET = {"/api/info": _info, "/api/events": _events, "/api/licence": _licence}
# Both pages keep the picker and the survey: a page may ask, it changes nothing.
_POST = {"/api/survey": _survey, "/api/folders": _folders, "/api/folders/new": _new_folder,
         "/api/cancel": _cancel, "/api/finish": _finish}

INSTALL = Routes("index.html", _GET, {"/api/install": _install, **_POST})
UNINSTALL = Routes("uninstall.html", _GET, {"/api/uninstall": _uninstall, **_POST})
