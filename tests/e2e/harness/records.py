"""Reading what the stand-ins recorded: "key=value" lines, UTF-8, with
'%', control characters and DEL written as %XX."""
import os
import time
import urllib.parse


def read_record(path):
    """The record as a dict (a repeated key keeps its last value), or None
    when the stand-in never ran."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return parse_record(f.read())


def parse_record(data):
    """Record lines as a dict; the relays send their requests in this form."""
    record = {}
    # A line still being written has no LF yet: leave it for the next read.
    for line in data.split(b"\n")[:-1]:
        key, _, value = line.partition(b"=")
        record[key.decode()] = urllib.parse.unquote_to_bytes(value).decode("utf-8")
    return record


def wait_for_key(path, key, timeout):
    """The record once it holds `key`, or None after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        record = read_record(path)
        if record is not None and key in record:
            return record
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.02)


def seconds_between(record_a, key_a, record_b, key_b):
    """Seconds from one recorded time to another (100 ns units since 1601)."""
    return (int(record_b[key_b]) - int(record_a[key_a])) / 1e7


def poll(probe, timeout):
    """What `probe` gives once it gives something, or its last empty answer
    after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        answer = probe()
        if answer or time.monotonic() >= deadline:
            return answer
        time.sleep(0.05)
