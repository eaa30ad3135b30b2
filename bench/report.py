"""The reports: build/bench/report.md of the corpus and report-scale.md of
the synthetic libraries, from the measures' figures."""
import os
import platform as host

from figures import spread
from libraries import SCALE_DIRECTORY_FILES
from measures import CONCURRENT, POLL_INTERVAL
from previews import PREVIEW_FILE
from processes import cpu_list
from scale import SCALE_RUNS

# What the service measured before the listing was reworked for large
# libraries (15 cores, the same libraries and bench; min–max of the runs).
SCALE_BEFORE = {
    2000: {"list": "15.4 (11.1–24.0)", "floor": "9.3 (7.1–13.9)", "ratio": "1.66 (1.31–1.85)",
           "one": "15.4 (6.8)", "eight": "34.1", "after": "34.7 (8.6)", "reply": "0.74"},
    10000: {"list": "54.3 (39.7–77.6)", "floor": "30.0 (23.6–39.2)", "ratio": "1.81 (1.51–2.31)",
            "one": "29.7 (21.2)", "eight": "108.7", "after": "111.6 (8.6)", "reply": "3.70"},
    50000: {"list": "252.6 (193.0–266.6)", "floor": "122.8 (109.7–131.8)", "ratio": "2.06 (1.72–2.16)",
            "one": "113.1 (104.4)", "eight": "512.2", "after": "519.0 (8.6)", "reply": "18.51"},
}


def machine_line(place):
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{len(place.everywhere)} cores ({model or host.machine()}), {mem:.0f} GiB, Linux {host.release()}"


def cores_line(place):
    if not place.narrowed:
        return (f"{place.cores} (processors {cpu_list(place.servers)}) for the service, the floor, the peers and the "
                "clients alike")
    return (f"{place.cores} (processors {cpu_list(place.servers)}, by taskset) for the service, the floor and "
            f"the peers; the clients on processors {cpu_list(place.clients)}")


def ratio_row(name, value, target, met):
    return f"| {name} | {value:.2f}× | {target} | {'yes' if met else 'NO'} |"


def corpus_report(place, corpus, directories, listing, faces, floor, fc, conc, files, version, stamp,
                  threads_at_rest):
    """The report's first part: the corpus, the listing and its peers, the
    deliveries and the stamp."""
    lst = listing["figure"].median
    rows = [
        listing["figure"].row("1"),
        faces["figure"].row("1f"),
        fc["scan"].row("2a"),
        fc["list"].row("2b"),
        floor["figure"].row("3"),
        conc["wall"].row("4a"),
        conc["sequential"].row("4b"),
        conc["rps"].row("4c"),
        conc["slowest"].row("4d"),
        conc["peak"].row("4e"),
        files["service"].row("5a"),
        files["nginx"].row("5b"),
        files["by_name"].row("5c"),
        version["rps"].row("6a"),
        version["p50"].row("6b"),
        version["p99"].row("6c"),
        version["max"].row("6d"),
        version["paired"].row("6e"),
        version["signing"].row("6f"),
    ] + stamp_rows(stamp)
    peak_mib = conc["peak"].median / 1024
    ratios = [
        ratio_row("listing / floor", lst / floor["figure"].median, "≤ 1.5", lst <= 1.5 * floor["figure"].median),
        ratio_row("faces / listing", faces["figure"].median / lst, "≤ 1.15", faces["figure"].median <= 1.15 * lst),
        ratio_row("fc-scan / listing", fc["scan"].median / lst, "≥ 20", fc["scan"].median >= 20 * lst),
        ratio_row("fc-list / listing", fc["list"].median / lst, "> 1", fc["list"].median > lst),
        ratio_row("file / nginx", files["service"].median / files["nginx"].median, "≥ 0.8",
                  files["service"].median >= 0.8 * files["nginx"].median),
        ratio_row(f"{CONCURRENT} at once / {CONCURRENT} one after another",
                  conc["wall"].median / conc["sequential"].median, "≤ 1.2",
                  conc["wall"].median <= 1.2 * conc["sequential"].median),
        ratio_row("paired key / signing key, requests per second", version["paired"].median /
                  version["signing"].median, "≥ 0.95", version["paired"].median >= 0.95 * version["signing"].median),
    ] + stamp_ratios(stamp, listing)
    text = f"""# fontbridge benchmarks

- Machine: {machine_line(place)}.
- Cores used: {cores_line(place)}.
- Corpus: {corpus['files']} font files, {corpus['bytes'] / 2**30:.2f} GiB, in {', '.join(directories)};
  largest {corpus['largest']} ({corpus['largest_bytes'] / 2**20:.1f} MiB).
- Faces: the listing {listing['faces']} (from {listing['files']} files), the floor {floor['faces']}
  (from {floor['files']} files, {floor['errors']} unreadable, {floor['bytes'] / 2**20:.1f} MiB read per run),
  fc-scan {fc['scan_faces']}, fc-list {fc['list_faces']} (fontconfig also reads Type 1 files and its own
  configured directories).
- Faces reply (1f): {faces['body_bytes']:,} bytes, {faces['faces']} records,
  {'the same on every request' if faces['stable'] else 'NOT the same on every request'}.
- Listing reply: {listing['body_bytes']:,} bytes, sha256 {listing['sha256']},
  {'the same on every request' if listing['stable'] else 'NOT the same on every request'}.
- Conditions: release build; every font file read once before timing, so the page cache is warm;
  fontconfig's cache warmed by one `fc-list` first; fc-scan and fc-list timed by hyperfine as whole
  processes, the floor inside one process after two warm-up runs; the service's threads at rest:
  {threads_at_rest}; its processor time per listing {listing['cpu'] * 1e3:.1f} ms (all threads, over the
  timed listings of row 1); {files['downloads']} downloads per file run, the servers taking turns, the client on
  processor {files['cpus'][0]} and each server on processor {files['cpus'][1]}; Python clients on kept-alive
  connections.

| # | figure | median | min | max | unit | runs |
|---|---|---|---|---|---|---|
""" + "\n".join(rows) + """

| ratio (of medians) | value | target | met |
|---|---|---|---|
""" + "\n".join(ratios) + "\n" + f"""| peak resident memory, {CONCURRENT} at once | {peak_mib:.1f} MiB | < 64 MiB | {'yes' if peak_mib < 64 else 'NO'} |
"""
    return text


def stamp_rows(stamp):
    return [stamp["stat_floor"].row("9a"), stamp["stamp"].row("9b"), stamp["polling"].row("9c")]


def stamp_ratios(stamp, listing):
    st, floor = stamp["stamp"].median, stamp["stat_floor"].median
    lst = listing["figure"].median
    share = stamp["polling"].median * 100
    return [
        ratio_row("stamp / walk-and-stat floor", st / floor, "≤ 1.2", st <= 1.2 * floor),
        ratio_row("stamp / listing", st / lst, "≤ 0.33", st <= lst / 3),
        f"| processor time of a page polling every {POLL_INTERVAL:g} s | {share:.3f}% | < 0.5% "
        f"| {'yes' if share < 0.5 else 'NO'} |",
    ]


def preview_report(preview, screen):
    """The previews' rows and their targets, a section of the report."""
    rows = [preview["figure"].row("7a"), preview["whole"].row("7b")]
    keys = {"after": ("8a", "8b", "8c"), "before": ("8d", "8e", "8f")}
    for demo in ("after", "before"):
        if demo in screen:
            rows += [screen[demo][f].row(k) for f, k in zip(("ms", "bytes", "font_bytes"), keys[demo])]
    ms = preview["figure"].median * 1e3
    kb = preview["bytes"] / 1000
    targets = [
        f"| one preview ({PREVIEW_FILE} face 0) | {ms:.2f} ms | ≤ 10 ms | {'yes' if ms <= 10 else 'NO'} |",
        f"| its size | {kb:.1f} KB | ≤ 32 KB | {'yes' if kb <= 32 else 'NO'} |",
    ]
    notes = [f"- Preview reply: {preview['bytes']:,} bytes, {preview['type']}, "
             f"{'the same on every request' if preview['stable'] else 'NOT the same on every request'}; "
             f"the whole file {preview['whole_bytes']:,} bytes."]
    if preview["peak_kib"] is not None:
        notes.append(f"- Service resident memory: {preview['rss_kib'] / 1024:.1f} MiB before the first preview, at most "
                     f"{preview['peak_kib'] / 1024:.1f} MiB while making them, table pages kept for the next "
                     "preview included.")
    after = screen.get("after")
    if after:
        total = after["bytes"].median / 1e6
        took = after["ms"].median / 1e3
        targets += [
            f"| demo first screen, bytes | {total:.2f} MB | ≤ 1 MB | {'yes' if total <= 1 else 'NO'} |",
            f"| demo first screen, time | {took:.2f} s | ≤ 1 s | {'yes' if took <= 1 else 'NO'} |",
        ]
        for demo, what in (("after", "previews"), ("before", "whole files")):
            if demo in screen:
                d = screen[demo]
                notes.append(f"- First screen with {what}: {d['lines']} lines on screen ({d['failed']} that cannot "
                             f"be shown), {d['requests']} font requests, the listing {d['listing']:,} bytes.")
    if "before" in screen and after:
        before = screen["before"]
        targets += [
            ratio_row("first screen bytes, previews / whole files", after["bytes"].median / before["bytes"].median,
                      "< 1", after["bytes"].median < before["bytes"].median),
            ratio_row("first screen time, previews / whole files", after["ms"].median / before["ms"].median,
                      "< 1", after["ms"].median < before["ms"].median),
        ]
    return ("\n## Previews\n\n" + "\n".join(notes) + "\n\n| # | figure | median | min | max | unit | runs |\n"
            "|---|---|---|---|---|---|---|\n" + "\n".join(rows) + "\n\n| target | value | target | met |\n"
            "|---|---|---|---|\n" + "\n".join(targets) + "\n")


def scale_report(place, results):
    mib = 1 / 1024
    lines = [
        "# fontbridge at scale",
        "",
        f"- Machine: {machine_line(place)}.",
        f"- Cores used: {cores_line(place)}.",
        "- Libraries: copies of the corpus's single-face files of at most 1 MiB, every family and PostScript "
        f"name made unique, in nested directories of {SCALE_DIRECTORY_FILES[0]} to {SCALE_DIRECTORY_FILES[1]} "
        "files (build/bench/scale-N); warm page cache.",
        f"- Each size: {SCALE_RUNS['rounds']} rounds, each timing {SCALE_RUNS['list']} requests of every route "
        f"on one kept-alive connection and then {SCALE_RUNS['floor']} runs of the floor; the ratio is "
        "listing / floor of each round's medians. Memory, measured first, is the service's resident size: "
        "fresh from start, idle (at rest after a first listing, which pages in the code and tables every "
        "listing uses), the peak during one listing and during eight at once (reset before each), and a "
        "second after the eight.",
        "",
        "| files | faces | /font/list ms | floor ms | ratio | ratio per round | idle MiB (fresh) "
        "| peak, 1 listing MiB (above idle) | peak, 8 at once MiB | after 8 MiB | reply MiB |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in results:
        ratio = r["times"]["/font/list"].median / r["floor"].median
        lines.append(
            f"| {r['files']:,} | {r['faces']:,} | {spread(r['times']['/font/list'])} | {spread(r['floor'])} "
            f"| {ratio:.2f} | {min(r['ratios']):.2f}–{max(r['ratios']):.2f} | {r['idle'] * mib:.1f} "
            f"({r['fresh'] * mib:.1f}) "
            f"| {r['one_peak'] * mib:.1f} ({(r['one_peak'] - r['idle']) * mib:.1f}) "
            f"| {r['eight_peak'] * mib:.1f} ({min(r['eight_peaks']) * mib:.0f}–{max(r['eight_peaks']) * mib:.0f}) "
            f"| {r['after'] * mib:.1f} | {r['reply'] / 2**20:.2f} |")
    lines += ["", "| files | route | ms | / listing | 8 listings at once ms | fc-scan ms (faces) |",
              "|---|---|---|---|---|---|"]
    for r in results:
        lst = r["times"]["/font/list"].median
        for route, figure in r["times"].items():
            if route == "/font/list":
                continue
            lines.append(f"| {r['files']:,} | {route} | {spread(figure)} | {figure.median / lst:.2f} "
                         f"| {spread(r['eight_wall'])} | {spread(r['fc_scan'])} ({r['fc_faces']:,}) |")
    if SCALE_BEFORE:
        lines += ["", "Before the rework (same libraries, same bench, 15 cores; idle was then taken fresh from "
                  "start, the peak of one listing after the timed rounds, and the floor walked on one thread "
                  "before it read):", "",
                  "| files | /font/list ms | floor ms | ratio | peak, 1 listing MiB (above idle) "
                  "| peak, 8 at once MiB | after 8 MiB (idle) | reply MiB |",
                  "|---|---|---|---|---|---|---|---|"]
        for n, b in sorted(SCALE_BEFORE.items()):
            lines.append(f"| {n:,} | {b['list']} | {b['floor']} | {b['ratio']} | {b['one']} | {b['eight']} "
                         f"| {b['after']} | {b['reply']} |")
    lines += ["", "Watching: the watches the service holds and the kernel memory they take (inotify marks, from "
              "/proc/slabinfo), /font/stamp with nothing changed (from the rounds above), the service's "
              "processor time with one /font/events stream open and with a client polling /font/stamp every "
              "2 s instead, nothing changing either way, and the time from a font file copied into the library "
              "to the event that tells of it.", "",
              "| files | watches | their memory KiB | /font/stamp ms | one stream open | polling every 2 s "
              "| copied → event ms |", "|---|---|---|---|---|---|---|"]
    for r in results:
        w = r["watching"]
        memory = "n/a" if w["watch_memory"] is None else f"{w['watch_memory'] / 1024:,.0f}"
        lines.append(f"| {r['files']:,} | {w['watches']:,} | {memory} | {spread(r['times']['/font/stamp'])} "
                     f"| {w['streaming'].median * 100:.3f}% | {w['polling'].median * 100:.3f}% "
                     f"| {spread(w['copy_event'])} |")
    lines += ["", "| target | files | value | met |", "|---|---|---|---|"]

    def target(name, files, value, met):
        lines.append(f"| {name} | {files:,} | {value} | {'yes' if met else 'NO'} |")

    largest = max(r["n"] for r in results)
    for r in results:
        ratio = r["times"]["/font/list"].median / r["floor"].median
        if place.narrowed or r["n"] == largest:
            target("listing ≤ 1.3× the floor", r["files"], f"{ratio:.2f}×", ratio <= 1.3)
        above = (r["one_peak"] - r["idle"]) * 1024
        target("one listing's peak above idle ≤ 2× its reply", r["files"], f"{above / r['reply']:.2f}×",
               above <= 2 * r["reply"])
        if r["n"] >= 50000:
            target("8 at once ≤ 256 MiB peak", r["files"], f"{r['eight_peak'] * mib:.0f} MiB",
                   r["eight_peak"] * mib <= 256)
        target("after 8 at once within 10% of idle", r["files"], f"{r['after'] / r['idle']:.2f}×",
               r["after"] <= 1.1 * r["idle"])
        if "/font/faces" in r["times"]:
            faces = r["times"]["/font/faces"].median / r["times"]["/font/list"].median
            target("faces / listing ≤ 1.15", r["files"], f"{faces:.2f}×", faces <= 1.15)
        w = r["watching"]
        target("one stream open, nothing changing: ≤ 0.05% of a processor", r["files"],
               f"{w['streaming'].median * 100:.3f}%", w["streaming"].median <= 0.0005)
        target("a font copied in: its event within 1 s, median and largest", r["files"],
               f"{w['copy_event_median'] * 1e3:.0f} ms, {w['copy_event_max'] * 1e3:.0f} ms", w["copy_event_max"] <= 1)
        if r["n"] >= 50000:
            stamp = r["times"]["/font/stamp"].median
            target("/font/stamp, nothing changed, ≤ 1 ms", r["files"], f"{stamp * 1e3:.2f} ms", stamp <= 1e-3)
    lines += ["", "Listing replies: " + "; ".join(
        f"{r['files']:,} files, {r['reply']:,} bytes, sha256 {r['sha256']}"
        + ("" if r["stable"] else " (NOT the same on every request)") for r in results) + "."]
    return "\n".join(lines) + "\n"
