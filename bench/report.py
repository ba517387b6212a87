"""Figures into docs/benchmarks.md: median and spread (lowest to highest)
of repeated runs, with the machine they ran on."""
import os
import platform
import statistics
import subprocess


def summary(samples):
    return statistics.median(samples), min(samples), max(samples)


def ms(samples):
    median, low, high = summary([s * 1000 for s in samples])
    return f"{median:.1f} ms ({low:.1f}–{high:.1f})"


def quartiles(samples):
    """Median and the middle half's bounds."""
    if len(samples) < 2:
        return samples[0], samples[0], samples[0]
    low, median, high = statistics.quantiles(samples, n=4, method="inclusive")
    return median, low, high


def ratio(samples):
    median, low, high = quartiles(samples)
    return f"{median:.2f}× (middle half {low:.2f}–{high:.2f})"


def machine():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    system = platform.platform()
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        system = fields.get("PRETTY_NAME", system).strip('"')
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL).stdout.strip()
    return f"{cpu}, {os.cpu_count()} cores, {system}", wine


def table(header, rows):
    lines = [f"| {' | '.join(header)} |", "|" + "---|" * len(header)]
    return lines + [f"| {' | '.join(row)} |" for row in rows]


def write_report(path, sections, notes, rounds):
    """`sections`: (title or None, lead text or None, header, rows), in order."""
    machine_text, wine = machine()
    lines = [
        "# Benchmarks",
        "",
        "Written by `make bench` (bench/run); figures only, never a pass or a fail.",
        "",
        f"- Machine: {machine_text}",
        f"- Wine: {wine}, in a fresh private prefix on an Xvfb display",
        f"- Rounds: {rounds}. In each round every timed scenario of the launcher and"
        " of its baseline runs once, in a random order, so drift of the machine"
        " reaches both alike; a ratio is the median of the rounds' own ratios.",
        "- Each time figure is the median of the runs, with the lowest and highest in"
        " brackets, taken from high-resolution timestamps that the stand-ins and"
        " baselines write inside the prefix (one clock for all).",
    ]
    for title, lead, header, rows in sections:
        lines.append("")
        if title:
            lines += [f"## {title}", ""]
        if lead:
            lines += [lead, ""]
        lines += table(header, rows)
    lines += ["", "## Reading", ""] + notes + [""]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
