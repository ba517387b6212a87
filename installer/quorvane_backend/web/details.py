"""What a run did, kept and skipped, in words, for the page's "Show details".

Numbered, and only the newest few go into the state the page is sent: the
state is sent whole on each change, so it must stay small however many
files there are. The page counts the numbers it missed.
"""

import collections

SHOWN = 40
DONE, KEPT, SKIPPED = "done", "kept", "skipped"


class Details:
    def __init__(self, shown=SHOWN):
        self.count = 0
        self._newest = collections.deque(maxlen=shown)

    def add(self, kind, text):
        self.count += 1
        self._newest.append([self.count, kind, text])

    def state(self):
        return {"count": self.count, "items": [list(item) for item in self._newest]}
