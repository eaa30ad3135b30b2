"""The listing's measures: the service's listing routes, the floor, the
fontconfig peers, listings at once, and the stamp beside its floor."""
import hashlib
import json
import os
import re
import sys
import threading
import time

import fontbridge_wire as wire

from connection import Connection, timed_get
from figures import Figure
from paths import OUT
from processes import cpu_seconds, proc_status, reset_peak_memory, run_checked, say

# The fields of a listing record, in fontconfig's words, so that the peers
# print as much as the listing does and no more.
FC_FORMAT = r"%{postscriptname}\t%{file}\t%{family}\t%{width}\t%{weight}\t%{slant}\t%{style}\n"
CONCURRENT = 8
# A page watching for installed fonts asks for the stamp this often.
POLL_INTERVAL = 2.0


def measure_listing(port, key, pid, runs, route="/font/list", step="1",
                    label="/font/list, one listing on a kept-alive connection"):
    say(f"{step}. {route}, {runs} sequential requests on one connection")
    conn = Connection(port)
    try:
        bodies = set()
        first = None
        for _ in range(2):
            _, first, _ = timed_get(conn, wire.signed_target(key, route))
        times = []
        cpu_before = cpu_seconds(pid)
        for _ in range(runs):
            target = wire.signed_target(key, route)
            took, body, _ = timed_get(conn, target)
            times.append(took)
            bodies.add(hashlib.sha256(body).hexdigest())
        cpu = (cpu_seconds(pid) - cpu_before) / runs
    finally:
        conn.close()
    records = json.loads(first)
    return {
        "figure": Figure(label, "ms", times, 1e3, 2),
        "faces": len(records),
        "files": len({r["Path"] for r in records}),
        "body_bytes": len(first),
        "sha256": hashlib.sha256(first).hexdigest(),
        "stable": bodies == {hashlib.sha256(first).hexdigest()},
        "cpu": cpu,
    }


# ---------------------------------------------------------------- the floor

def run_floor(place, floor, directories, runs, warmup, stat=False):
    """The floor program's runs on the servers' processors, one thread each:
    a dict of its figures per timed run."""
    argv = [str(floor)] + (["--stat"] if stat else []) + [
        "--runs", str(runs), "--warmup", str(warmup), "--threads", str(place.cores)] + directories
    out = run_checked(place.on_servers(argv), "the floor program" + (" (--stat)" if stat else ""))
    return [dict(kv.split("=") for kv in line.split()) for line in out.splitlines() if line.strip()]


def measure_floor(place, floor, directories, runs):
    say(f"3. the floor, {place.cores} threads, {runs} runs in one process")
    rows = run_floor(place, floor, directories, runs, 2)
    last = rows[-1]
    return {
        "figure": Figure(f"floor: walk and pread of sfnt directories and name/OS2/head at once ({place.cores} threads)",
                         "ms", [float(r["seconds"]) for r in rows], 1e3, 2),
        "files": int(last["files"]), "faces": int(last["faces"]), "bytes": int(last["bytes"]),
        "errors": int(last["errors"]),
    }


def measure_stat_floor(place, floor, directories, runs):
    say(f"9. the walk-and-stat floor, {place.cores} threads, {runs} runs in one process")
    rows = run_floor(place, floor, directories, runs, 2, stat=True)
    return Figure(f"floor: walk and stat of each font file at once ({place.cores} threads)", "ms",
                  [float(r["seconds"]) for r in rows], 1e3, 2)


# ---------------------------------------------------------------- fontconfig

def hyperfine(place, label, argv, runs, warmup):
    """Whole-process times of argv by hyperfine, and the lines it prints."""
    export = OUT / ("hyperfine-" + re.sub(r"\W+", "-", label) + ".json")
    command = " ".join("'" + a.replace("'", "'\\''") + "'" for a in argv)
    run_checked(place.on_servers(["hyperfine", "-N", "--style", "none", "--runs", str(runs), "--warmup",
                                  str(warmup), "--export-json", str(export), command]), "hyperfine " + label)
    times = json.loads(export.read_text())["results"][0]["times"]
    faces = run_checked(place.on_servers(argv), label).count("\n")
    return times, faces


def measure_fontconfig(place, directories, runs_scan, runs_list):
    say(f"2. fc-scan over the same directories, {runs_scan} runs")
    scan, scan_faces = hyperfine(place, "fc-scan", ["fc-scan", "--format", FC_FORMAT] + directories, runs_scan, 1)
    say(f"2. fc-list from its cache, {runs_list} runs (cache warmed by one fc-list first)")
    run_checked(["fc-list"], "warming fontconfig's cache")
    lst, list_faces = hyperfine(place, "fc-list", ["fc-list", "-f", FC_FORMAT], runs_list, 3)
    return {
        "scan": Figure("fc-scan over the same directories (no cache), whole process", "ms", scan, 1e3, 1),
        "list": Figure("fc-list answering from its warm cache, whole process", "ms", lst, 1e3, 1),
        "scan_faces": scan_faces, "list_faces": list_faces,
    }


# ---------------------------------------------------------------- listings at once

def concurrent_listings(port, key, count):
    """count listings started together, each on its own open connection.
    Returns (wall time of all, slowest single request)."""
    conns = [Connection(port) for _ in range(count)]
    gate = threading.Barrier(count)
    spans = [None] * count
    errors = []

    def one(i):
        try:
            target = wire.signed_target(key, "/font/list")
            gate.wait()
            start = time.perf_counter()
            status = conns[i].get(target, keep=False)[0]
            spans[i] = (start, time.perf_counter())
            if status != 200:
                errors.append(status)
        except Exception as err:  # reported by the caller
            errors.append(err)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        for c in conns:
            c.close()
    if errors:
        sys.exit(f"bench: a concurrent listing failed: {errors[0]}")
    wall = max(e for _, e in spans) - min(s for s, _ in spans)
    return wall, max(e - s for s, e in spans)


def sequential_listings(port, key, count):
    conn = Connection(port)
    try:
        start = time.perf_counter()
        for _ in range(count):
            timed_get(conn, wire.signed_target(key, "/font/list"), keep=False)
        return time.perf_counter() - start
    finally:
        conn.close()


def measure_concurrency(port, key, pid, runs):
    say(f"4. {CONCURRENT} listings at once against {CONCURRENT} one after another, {runs} runs")
    walls, slowest, sequential, peaks = [], [], [], []
    resettable = True
    for _ in range(runs):
        sequential.append(sequential_listings(port, key, CONCURRENT))
        resettable = reset_peak_memory(pid) and resettable
        wall, slow = concurrent_listings(port, key, CONCURRENT)
        walls.append(wall)
        slowest.append(slow)
        peaks.append(proc_status(pid, "VmHWM"))
    n = CONCURRENT
    return {
        "wall": Figure(f"{n} concurrent listings: all done", "ms", walls, 1e3, 1),
        "sequential": Figure(f"{n} listings one after another, one connection", "ms", sequential, 1e3, 1),
        "rps": Figure(f"{n} concurrent listings: requests per second", "req/s", [n / w for w in walls], 1, 1),
        "slowest": Figure(f"{n} concurrent listings: slowest request", "ms", slowest, 1e3, 1),
        "peak": Figure(f"service peak resident memory during {n} concurrent listings"
                       + ("" if resettable else " (since start)"), "MiB", peaks, 1 / 1024, 1),
    }


# ---------------------------------------------------------------- change detection

def measure_stamp(port, key, runs):
    say(f"9. /font/stamp, {runs} sequential requests on one connection")
    conn = Connection(port)
    try:
        for _ in range(2):
            timed_get(conn, wire.signed_target(key, "/font/stamp"))
        times = [timed_get(conn, wire.signed_target(key, "/font/stamp"))[0] for _ in range(runs)]
    finally:
        conn.close()
    return Figure("/font/stamp, one stamp on a kept-alive connection", "ms", times, 1e3, 2)


def measure_polling(port, key, pid, seconds):
    """The service's processor time, all threads, while one client asks for
    the stamp every POLL_INTERVAL seconds on a kept-alive connection, as a
    page's watch does; as a share of one processor over the span."""
    polls = int(seconds / POLL_INTERVAL)
    say(f"9. a page polling /font/stamp every {POLL_INTERVAL:g} s, {polls} polls")
    conn = Connection(port)
    try:
        start = time.monotonic()
        cpu_before = cpu_seconds(pid)
        for i in range(polls):
            timed_get(conn, wire.signed_target(key, "/font/stamp"))
            time.sleep(max(0.0, start + (i + 1) * POLL_INTERVAL - time.monotonic()))
        share = (cpu_seconds(pid) - cpu_before) / (time.monotonic() - start)
    finally:
        conn.close()
    return Figure(f"service processor time, a page polling /font/stamp every {POLL_INTERVAL:g} s for {seconds} s "
                  f"(clock ticks of {1e3 / os.sysconf('SC_CLK_TCK'):g} ms)", "% of one", [share], 100, 3)
