"""The previews' measures: one /font/preview of the largest CJK face, and
the demo page's first screen in chromium."""
import json
import os
import subprocess

import fontbridge_wire as wire

from connection import Connection, timed_get
from corpus import font_files
from figures import Figure
from paths import OUT, ROOT
from processes import proc_status, reset_peak_memory, run_checked, say

# The face and text of row 7: the largest face of the corpus, and a line
# that asks for Latin and CJK glyphs.
PREVIEW_FILE = "NotoSerifCJK-Bold.ttc"
PREVIEW_TEXT = "The quick brown fox jumps over the lazy dog 0123456789 永和九年，岁在癸丑，暮春之初"
# The last demo page that drew each line from its whole file (load() of
# list()'s faces), kept in the history as row 8's "before".
DEMO_BEFORE_REVISION = "fccb6185a0329c120bba71567767dc9260d2f111"


def preview_path(corpus, directories):
    for path in font_files(directories):
        if os.path.basename(path) == PREVIEW_FILE:
            return path
    return corpus["largest"]


def measure_preview(port, key, pid, path, runs):
    name = os.path.basename(path)
    say(f"7. one /font/preview of {name} face 0, {runs} sequential requests on one connection, and the whole file")
    conn = Connection(port)
    preview = lambda: wire.signed_target(key, "/font/preview", [("fn", path), ("index", "0"), ("text", PREVIEW_TEXT)])
    try:
        rss_before = proc_status(pid, "VmRSS")
        resettable = reset_peak_memory(pid)
        for _ in range(2):
            timed_get(conn, preview())
        times, sizes, types = [], set(), set()
        for _ in range(runs):
            target = preview()
            took, body, _ = timed_get(conn, target)
            times.append(took)
            sizes.add(len(body))
        peak = proc_status(pid, "VmHWM") if resettable else None
        status, headers, _, _, _ = conn.get(preview(), keep=False)
        types.add(headers.get("content-type"))
        whole, length = [], 0
        for _ in range(max(3, runs // 3)):
            took, _, length = timed_get(conn, wire.signed_target(key, "/font/file", [("fn", path)]), keep=False)
            whole.append(took)
    finally:
        conn.close()
    return {
        "figure": Figure(f"/font/preview of {name} face 0, {len(PREVIEW_TEXT)} characters", "ms", times, 1e3, 2),
        "whole": Figure(f"/font/file of {name}, the whole file", "ms", whole, 1e3, 2),
        "bytes": max(sizes), "stable": len(sizes) == 1, "type": types.pop(), "whole_bytes": length,
        "rss_kib": rss_before, "peak_kib": peak,
    }


def demo_before():
    """The older demo page, from the history, in a folder of its own; None
    where the history lacks it (a shallow clone)."""
    folder = OUT / "demo-before"
    folder.mkdir(parents=True, exist_ok=True)
    for name in ("index.html", "demo.js", "demo.css"):
        done = subprocess.run(["git", "-C", str(ROOT), "show", f"{DEMO_BEFORE_REVISION}:client/demo/{name}"],
                              capture_output=True)
        if done.returncode != 0:
            return None
        (folder / name).write_bytes(done.stdout)
    return folder


def measure_first_screen(port, key, runs):
    before = demo_before()
    say(f"8. the demo's first screen in chromium, {runs} runs" + (", against the whole-file demo" if before else ""))
    argv = ["node", str(ROOT / "bench" / "first_screen.mjs"), str(port), key.hex(), str(runs)]
    out = run_checked(argv + ([str(before)] if before else []), "the first-screen measurement")
    by_demo = {}
    for line in out.splitlines():
        if line.startswith("{"):
            run = json.loads(line)
            by_demo.setdefault(run["demo"], []).append(run)
    figures = {}
    for demo, runs_of in by_demo.items():
        label = "previews" if demo == "after" else "whole files (the demo before /font/preview)"
        figures[demo] = {
            "ms": Figure(f"demo first screen, {label}: Connect to every line drawn", "ms",
                         [r["ms"] for r in runs_of], 1, 0),
            "bytes": Figure(f"demo first screen, {label}: bytes from the service", "KiB",
                            [r["bytes"] for r in runs_of], 1 / 1024, 0),
            "font_bytes": Figure(f"demo first screen, {label}: of them font bytes", "KiB",
                                 [r["fontBytes"] for r in runs_of], 1 / 1024, 0),
            "lines": runs_of[-1]["lines"], "failed": runs_of[-1]["failed"],
            "requests": runs_of[-1]["fontRequests"], "listing": runs_of[-1]["listingBytes"],
        }
    return figures
