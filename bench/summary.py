#!/usr/bin/env python3
"""The table of the performance figures from one bench/run.sh run.

Reads the output every benchmark wrote in that run (and, when given, a
saved output of scripts/test.sh for its phase times) and prints each figure
beside the reference measured in the same run and its target. A figure
whose line is missing (its benchmark failed, was skipped or no longer
prints that line) reads "not measured", so the table never claims a figure
that was not taken.

  bench/summary.py RESULTS [TEST_LOG]
"""

import re
import sys

NUMBER = r"([0-9]+(?:\.[0-9]+)?)"


def find(text, pattern, group=1):
    """The first match's group as a float, or None."""
    match = re.search(pattern, text, re.MULTILINE)
    return float(match.group(group)) if match else None


def fmt(value, unit="", digits=1):
    if value is None:
        return None
    return f"{value:.{digits}f}{unit}"


def row(name, now, reference, target, verdict):
    return [name, now or "not measured", reference or "-", target, verdict]


def verdict(value, ok):
    if value is None:
        return "-"
    return "met" if ok(value) else "NOT met"


def lan_rows(text):
    rows = []
    upload_rate = find(text, r"^upload \(send - digests\):\s*" + NUMBER + r" s \(" + NUMBER + r" MB/s\)", 2)
    upload_s = find(text, r"^upload \(send - digests\):\s*" + NUMBER + r" s")
    curl_rate = find(text, r"^curl to a TLS sink:\s*" + NUMBER + r" s \(" + NUMBER + r" MB/s\)", 2)
    ratio = find(text, r"^upload / curl rate:\s*" + NUMBER)
    now = None
    if ratio is not None:
        now = f"{ratio:.2f}x" + (f" ({upload_rate:.0f} MB/s)" if upload_rate is not None else "")
    reference = f"curl to a TLS sink {curl_rate:.0f} MB/s" if curl_rate is not None else None
    rows.append(row("LAN upload, 1 GiB over HTTPS on loopback", now, reference, ">= 1.0x",
                    verdict(ratio, lambda v: v >= 1.0)))
    resume = find(text, r"^resume at [0-9]+ %:\s*" + NUMBER + r" s")
    share = resume / upload_s if resume is not None and upload_s else None
    now = f"{resume:.2f} s" + (f" ({share:.2f} of a full upload)" if share is not None else "") if resume is not None else None
    rows.append(row("LAN resume at 50 %", now, fmt(upload_s, " s full upload", 2), "about half a full upload",
                    verdict(share, lambda v: v <= 0.6)))
    return rows


def connections_rows(text):
    rows = []
    line = re.search(r"^connections\s+10000\b.*$", text, re.MULTILINE)
    line = line.group(0) if line else ""
    poll = find(line, r"read\+apply per poll " + NUMBER + " ms")
    document = find(line, r"shared reader's document alone " + NUMBER + " ms")
    rows.append(row("connections poll at 10,000 (read + apply)", fmt(poll, " ms", 2),
                    fmt(document, " ms: the shared reader's document alone", 2), "< 5 ms",
                    verdict(poll, lambda v: v < 5)))
    answer = find(line, r"list_connections answer " + NUMBER + " ms")
    if answer is None:
        answer = find(line, r"list_connections view " + NUMBER + " ms")
    first = find(line, r"after every row changed " + NUMBER + " ms")
    tree = find(line, r"the view as a tree, written " + NUMBER + " ms")
    now = fmt(answer, " ms", 2)
    if now and first is not None:
        now += f" ({first:.2f} ms after every row changed)"
    worst = max(v for v in (answer, first) if v is not None) if answer is not None else None
    rows.append(row("list_connections answer at 10,000 rows", now,
                    fmt(tree, " ms: the same view as a tree, written", 2), "< 15 ms",
                    verdict(worst, lambda v: v < 15)))
    return rows


def connect_figures(text, prefix=""):
    """The client's share, the core's own start and the whole connect."""
    share = find(text, "^" + prefix + r"client share:\s*" + NUMBER + " ms")
    listen = find(text, "^" + prefix + r"stand-in core start to listening:\s*" + NUMBER + " ms")
    total = find(text, "^" + prefix + r"connect to CONNECTED[^:]*:\s*" + NUMBER + " ms")
    return share, listen, total


def connect_rows(text):
    share, listen, total = connect_figures(text)
    reference = None
    if listen is not None:
        reference = f"core's own start {listen:.1f} ms" + (f" of {total:.1f} ms" if total is not None else "")
    rows = [row("client share of connect", fmt(share, " ms"), reference, "< 50 ms", verdict(share, lambda v: v < 50))]
    # The same benchmark while writers keep the disk busy with flushes.
    loaded, loaded_listen, loaded_total = connect_figures(text, "under load: ")
    now = fmt(loaded, " ms")
    if now and loaded_total is not None:
        now += f" (connect {loaded_total:.1f} ms, core's own start {loaded_listen:.1f} ms)"
    rows.append(row("client share of connect under disk load", now,
                    fmt(share, " ms: the same without load"), "< 50 ms", verdict(loaded, lambda v: v < 50)))
    return rows


def provider_rows(text):
    """The published lists' profile beside a small one: import, check, connect."""
    pattern = r"^provider import, {} profile \(([0-9,]+) list lines\): import " + NUMBER + " ms, core check " + NUMBER \
        + " ms, connect " + NUMBER + " ms"
    large = re.search(pattern.format("large"), text, re.MULTILINE)
    small = re.search(pattern.format("small"), text, re.MULTILINE)
    rows = []
    for index, what, target, ok in ((2, "import by URL", "< 5 s", lambda v: v < 5_000),
                                    (3, "the core's check", "< 0.5 s", lambda v: v < 500),
                                    (4, "connect", "< 1.5 s", lambda v: v < 1_500)):
        value = float(large.group(index)) if large else None
        reference = float(small.group(index)) if small else None
        now = None
        if value is not None:
            now = f"{value:.0f} ms" + (f" ({value / reference:.1f}x)" if reference else "")
        lines = large.group(1) if large else "156,000"
        rows.append(row(f"Clash profile of {lines} provider list lines: {what}", now,
                        fmt(reference, f" ms: {small.group(1)} list lines", 0) if small else None, target,
                        verdict(value, ok)))
    frames = re.search(r"^provider import longest frame: ([0-9,]+)-line provider " + NUMBER + r" ms \(answered in " + NUMBER
                       + r" ms[^)]*\), small profile " + NUMBER + " ms", text, re.MULTILINE)
    longest = float(frames.group(2)) if frames else None
    now = f"{longest:.0f} ms (answered in {float(frames.group(3)):.0f} ms)" if frames else None
    rows.append(row(f"longest page frame importing a {frames.group(1) if frames else '1,000,000'}-line provider", now,
                    f"{float(frames.group(4)):.0f} ms: the small profile's import" if frames else None, "< 500 ms",
                    verdict(longest, lambda v: v < 500)))
    return rows


def bridge_rows(text):
    largest = find(text, r"^bridge frame memory, largest:\s*" + NUMBER + "x")
    shapes = re.findall(r"^bridge frame memory, (\w[\w ]*?)\s+peak " + NUMBER + r"x the frame \(([0-9]+) MiB; (\w+)\)",
                        text, re.MULTILINE)
    reference = ", ".join(f"{name} {ratio}x ({verdict_word})" for name, ratio, _, verdict_word in shapes) or None
    rows = [row("bridge: peak memory of one 60 MiB frame / its size", fmt(largest, "x", 2), reference, "<= 8x",
                verdict(largest, lambda v: v <= 8))]
    ratio = find(text, r"^ratio bridge/echo:\s*p50 " + NUMBER + "x")
    invoke = find(text, r"^bridge invoke:\s*p50 " + NUMBER + " us")
    echo = find(text, r"^bare websocket echo:\s*p50 " + NUMBER + " us")
    now = f"{ratio:.2f}x" + (f" (p50 {invoke:.0f} us)" if invoke is not None else "") if ratio is not None else None
    rows.append(row("bridge invoke round trip", now, fmt(echo, " us p50: bare WebSocket echo", 0), "<= 1.5x",
                    verdict(ratio, lambda v: v <= 1.5)))
    ratio = find(text, r"^ratio log-lines/echo:\s*p50 " + NUMBER + "x")
    logs = find(text, r"^bridge, log-lines answer:\s*p50 " + NUMBER + " us")
    echo = find(text, r"^echo of a [0-9]+-byte frame:\s*p50 " + NUMBER + " us")
    now = f"{ratio:.2f}x" + (f" (p50 {logs:.0f} us)" if logs is not None else "") if ratio is not None else None
    rows.append(row("bridge: an answer of 200 log lines (read_logs)", now,
                    fmt(echo, " us p50: echo of as many bytes", 0), "<= 1.5x", verdict(ratio, lambda v: v <= 1.5)))
    return rows


def tun_rows(text):
    ratio = find(text, r"^ratio p50 channel/echo:\s*" + NUMBER)
    channel = find(text, r"^tun channel round trip:\s*p50 " + NUMBER + " us")
    echo = find(text, r"^plain loopback echo:\s*p50 " + NUMBER + " us")
    now = f"{ratio:.2f}x" + (f" (p50 {channel:.0f} us)" if channel is not None else "") if ratio is not None else None
    return [row("TUN channel round trip", now, fmt(echo, " us p50: plain loopback echo", 0), "<= 1.5x",
                verdict(ratio, lambda v: v <= 1.5))]


def web_rows(text):
    rows = []
    work = re.search(r"^logs scroll work per frame: after 100000 lines " + NUMBER + " ms, 20 lines " + NUMBER + " ms",
                     text, re.MULTILINE)
    frame = find(text, r"^logs scroll frame: after 100000 lines " + NUMBER + " ms")
    split = re.search(r"main thread per frame: after 100000 lines script " + NUMBER + " ms, style and layout " + NUMBER
                      + " ms, paint " + NUMBER + " ms", text)
    value = float(work.group(1)) if work else None
    now = None
    if value is not None:
        now = f"{value:.1f} ms work"
        if split:
            now += f" (style and layout {float(split.group(2)):.1f} ms)"
        if frame is not None:
            now += f", frame {frame:.1f} ms"
    rows.append(row("logs page scroll frame at 100,000 lines", now,
                    f"{float(work.group(2)):.1f} ms: 20 lines" if work else None, "< 10 ms",
                    verdict(value, lambda v: v < 10)))
    paint = re.search(r"^first paint of the overview: warm " + NUMBER + r" ms to the title, shell painted at " + NUMBER
                      + r" ms; cold " + NUMBER + r" ms to the title, shell at " + NUMBER + r" ms; a blank page " + NUMBER,
                      text, re.MULTILINE)
    if paint:
        warm, shell, cold, cold_shell, blank = (float(paint.group(i)) for i in range(1, 6))
        rows.append(row("first paint of the overview (warm)",
                        f"{warm:.0f} ms to the title, shell at {shell:.0f} ms",
                        f"{blank:.0f} ms: a blank page", "< 300 ms, shell at once", verdict(warm, lambda v: v < 300)))
    else:
        rows.append(row("first paint of the overview (warm)", None, None, "< 300 ms, shell at once", "-"))
    cold = re.search(r"^\s*cold over ([0-9]+) fresh contexts: median " + NUMBER + r" ms, " + NUMBER + "-" + NUMBER
                     + r" ms; the ([0-9]+) scripts \(([0-9]+) KiB\) had arrived at " + NUMBER + " ms", text, re.MULTILINE)
    if cold:
        runs, median, low, high = int(cold.group(1)), float(cold.group(2)), float(cold.group(3)), float(cold.group(4))
        scripts, kib, arrived = int(cold.group(5)), int(cold.group(6)), float(cold.group(7))
        now = (f"{median:.0f} ms median of {runs} ({low:.0f}-{high:.0f} ms); "
               f"{scripts} scripts, {kib} KiB, in by {arrived:.0f} ms")
        reference = f"{float(paint.group(1)):.0f} ms: warm" if paint else None
        rows.append(row("first paint of the overview (cold, fresh contexts)", now, reference, "< 400 ms",
                        verdict(median, lambda v: v < 400)))
    else:
        rows.append(row("first paint of the overview (cold, fresh contexts)", None, None, "< 400 ms", "-"))
    split = re.search(r"^\s*cold main thread to the title: (.*)$", text, re.MULTILINE)
    if split:
        rows.append(row("  where the cold first paint goes", split.group(1).strip(), None, "-", "-"))
    imports = re.search(r"^import longest frame: hostile " + NUMBER + r" ms, small valid " + NUMBER + " ms", text, re.MULTILINE)
    longest = float(imports.group(1)) if imports else None
    rows.append(row("longest page frame importing a hostile 2 MiB document", fmt(longest, " ms", 0),
                    f"{float(imports.group(2)):.0f} ms: a small valid import" if imports else None, "< 500 ms",
                    verdict(longest, lambda v: v < 500)))
    return rows


def import_rows(text):
    with_bad = find(text, r"^import of 650 links, 30 left out: median " + NUMBER + " ms")
    clean = find(text, r"^the same list without them: median " + NUMBER + " ms")
    ratio = find(text, r"^import with nodes left out / without: " + NUMBER)
    now = fmt(with_bad, " ms", 0)
    if now and ratio is not None:
        now += f" ({ratio:.2f}x the list without them)"
    return [row("import of 650 share links, 30 left out (native share)", now,
                fmt(clean, " ms: the list without them", 0), "< 2 s", verdict(with_bad, lambda v: v < 2000))]


def memory_rows(text):
    rows = []
    idle = find(text, r"^idle resident memory: [0-9]+ MiB \(([0-9]+) KiB\)")
    sleep = find(text, r"reference sleep: ([0-9]+) KiB")
    rows.append(row("idle headless client (resident)", fmt(idle / 1024 if idle is not None else None, " MiB"),
                    fmt(sleep / 1024 if sleep is not None else None, " MiB: a bare sleep"), "< 30 MiB",
                    verdict(idle, lambda v: v < 30 * 1024)))
    threads = find(text, r"^idle threads: ([0-9]+)")
    rows.append(row("idle headless client (threads)", fmt(threads, "", 0), None, "-", "-"))
    shown = find(text, r"^window memory \(PSS[^)]*\): ([0-9]+) MB")
    blank = find(text, r"^bare WebKitGTK window with a blank page, same run: ([0-9]+) MB")
    ratio = shown / blank if shown is not None and blank else None
    now = fmt(shown, " MB", 0)
    if now and ratio is not None:
        now += f" ({ratio:.2f}x the bare window)"
    rows.append(row("window shown (PSS, client and web view)", now, fmt(blank, " MB: a bare WebKitGTK window", 0),
                    "<= the bare window", verdict(ratio, lambda v: v <= 1.0)))
    hidden = find(text, r"^hidden in the tray \(--minimized[^:]*: ([0-9]+) MB")
    rows.append(row("started in the tray (PSS, whole tree)", fmt(hidden, " MB", 0),
                    fmt(shown, " MB: shown", 0), "< 60 MB", verdict(hidden, lambda v: v < 60)))
    closed = find(text, r"^hidden in the tray after the window was shown[^:]*: ([0-9]+) MB")
    rows.append(row("closed to the tray after a show (PSS, whole tree)", fmt(closed, " MB", 0),
                    fmt(shown, " MB: shown", 0), "< 60 MB", verdict(closed, lambda v: v < 60)))
    return rows


def test_rows(test_log):
    target = "< 35 min cold on 2 cores"
    if not test_log:
        return [row("the test command's phases", "not measured (bench/run.sh --test-log FILE)", None, target, "-")]
    try:
        with open(test_log, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as error:
        return [row("the test command's phases", f"not read: {error.strerror}", None, target, "-")]
    # The phase line scripts/test.sh prints at its end:
    # "phases: setup 2s build 213s layering+ctest 77s ...".
    line = re.search(r"^phases:(.*)$", text, re.MULTILINE)
    phases = re.findall(r"\s*([A-Za-z][\w /+-]*?)\s+([0-9]+(?:\.[0-9]+)?)(s|min)\b", line.group(1)) if line else []
    if not phases:
        return [row("the test command's phases", "no phase times in the log", None, target, "-")]
    total = sum(float(v) * (60 if unit == "min" else 1) for _, v, unit in phases)
    listed = ", ".join(f"{name.strip()} {v} {unit}" for name, v, unit in phases)
    return [row("the test command's phases", f"{listed} (sum {total / 60:.1f} min)", None, target,
                verdict(total, lambda v: v < 35 * 60))]


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        text = f.read()
    rows = lan_rows(text) + connections_rows(text) + connect_rows(text) + bridge_rows(text) + tun_rows(text) + web_rows(text)
    rows += import_rows(text)
    rows += memory_rows(text)
    rows += provider_rows(text)
    rows += test_rows(sys.argv[2] if len(sys.argv) > 2 else None)
    head = ["figure", "now", "reference (same run)", "target", ""]
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    return 0


if __name__ == "__main__":
    sys.exit(main())
