"""The exit codes of the unattended install and uninstall, as fleet tools
(Intune, Configuration Manager, winget) read them by convention."""

DONE = 0
FAILED = 1       # nothing changed, or everything undone
REFUSED = 2      # before anything changed: the input, a newer version, nothing to uninstall
CANCELLED = 1602  # stopped by SIGINT or SIGTERM; everything undone
BUSY = 1618      # another installer of ours is at work there: try again later
DONE_LATER = 3010  # done; what a running program still held goes once it has ended

MEANING = {DONE: "done", FAILED: "failed", REFUSED: "refused", CANCELLED: "cancelled",
           BUSY: "another installer is at work", DONE_LATER: "done, the rest goes later"}
