"""Who may talk to the backend: only its own page, in this run.

A page on any other site can make the browser send requests to loopback
addresses, and DNS rebinding can even make them look same-origin. So each
request must name our exact host and port, carry the per-run secret, and,
when it changes something, come from our own origin.
"""

import hmac
import secrets
from urllib.parse import parse_qs

TOKEN_HEADER = "X-Quorvane-Token"
SAFE_METHODS = ("GET", "HEAD")


def new_token():
    return secrets.token_urlsafe(32)


class Guard:
    def __init__(self, token, port, host="127.0.0.1"):
        self.token = token
        self.authority = "%s:%d" % (host, port)
        self.origin = "http://" + self.authority

    def token_ok(self, headers, query):
        given = headers.get(TOKEN_HEADER)
        if given is None:
            values = parse_qs(query).get("token")
            given = values[0] if values else None
        if not given:
            return False
        return hmac.compare_digest(given.encode("utf-8", "replace"),
                                   self.token.encode("utf-8"))

    def refusal(self, method, headers, query):
        """Returns why a request is refused, or None if it may go on."""
        if headers.get("Host") != self.authority:
            return "wrong Host"
        if not self.token_ok(headers, query):
            return "missing or wrong token"
        site = headers.get("Sec-Fetch-Site")
        if site is not None and site not in ("same-origin", "none"):
            return "request from another site"
        if method not in SAFE_METHODS:
            origin = headers.get("Origin")
            if origin is not None:
                if origin != self.origin:
                    return "wrong Origin"
            elif site != "same-origin":
                return "no Origin"
        return None
