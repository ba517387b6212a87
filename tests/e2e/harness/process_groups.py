"""Linux processes behind the relays: the groups the broker starts, ended
by id, and the Wine process at the other end of a relay's link."""
import os
import signal
import time

TERM_GRACE = 3.0


def _stat_fields(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read()
    except OSError:
        return None
    # The name in brackets may hold spaces; the fields after it do not.
    return data[data.rindex(b")") + 2:].split()


def members(pgid):
    """The live (not zombie) processes of group `pgid`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        fields = _stat_fields(name)
        if fields and fields[0] != b"Z" and int(fields[2]) == pgid:
            found.append(int(name))
    return found


def _signal_group(pgid, number):
    try:
        os.killpg(pgid, number)
    except ProcessLookupError:
        pass


def end_group(process, grace=TERM_GRACE):
    """TERM to the group `process` leads, KILL to what is left after `grace`
    seconds; reaps the leader."""
    pgid = process.pid
    _signal_group(pgid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        process.poll()
        if not members(pgid):
            break
        time.sleep(0.05)
    if members(pgid):
        _signal_group(pgid, signal.SIGKILL)
    process.wait()


def wait_groups_empty(pgids, timeout):
    """The groups that still have live members after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        left = [g for g in pgids if members(g)]
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.05)


def _socket_inode(local_port):
    """The inode of the loopback socket bound to `local_port`."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == local_port:
                return fields[9]
    return None


def _name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def socket_owners(local_port):
    """The processes holding the socket whose own end is `local_port`: for
    a relay's link, the Wine process of the relay. The Wine server keeps a
    copy of every socket it hands out; it is left out."""
    inode = _socket_inode(local_port)
    if inode is None:
        return []
    wanted = f"socket:[{inode}]"
    owners = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            fds = os.listdir(f"/proc/{name}/fd")
        except OSError:
            continue
        if (any(_link(f"/proc/{name}/fd/{fd}") == wanted for fd in fds)
                and not (_name(name) or "").startswith("wineserver")):
            owners.append(int(name))
    return owners


def _link(path):
    """Where the link points, or None once it is gone: a busy process opens
    and closes descriptors while they are read."""
    try:
        return os.readlink(path)
    except OSError:
        return None
