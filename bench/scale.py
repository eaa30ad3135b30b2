"""The measures of --scale N: the service over a synthetic library of N
faces, against the floor interleaved in rounds, fc-scan, and its memory."""
import hashlib
import json
import statistics
import sys

import fontbridge_wire as wire

from connection import Connection, answers, timed_get
from figures import Figure
from libraries import make_scale_library, point_scale_library
from measures import CONCURRENT, FC_FORMAT, concurrent_listings, hyperfine, run_floor
from paths import SCALE_BUNDLE, SCALE_LIBRARY
from processes import proc_status, reset_peak_memory, say, settled_rss, start_service, stop_service
from watching import measure_watching

# Rounds of interleaved measurement; each round times the routes and the
# floor one after another, so a slow moment of the machine falls on both.
SCALE_RUNS = {"rounds": 5, "list": 3, "floor": 3, "concurrent": 5, "peak": 3, "watch_seconds": 60}


def floor_seconds(place, floor, directories, runs, warmup):
    rows = run_floor(place, floor, directories, runs, warmup)
    return [float(r["seconds"]) for r in rows], rows[-1]


def one_listing_peak(port, key, pid, runs):
    """Peak resident memory of the service during one listing, each of runs
    listings on a fresh connection after the peak figure was reset."""
    peaks = []
    for _ in range(runs):
        reset_peak_memory(pid)
        conn = Connection(port)
        try:
            timed_get(conn, wire.signed_target(key, "/font/list"), keep=False)
        finally:
            conn.close()
        peaks.append(proc_status(pid, "VmHWM"))
    return peaks


def measure_memory(port, key, pid, n, runs):
    """The service's resident sizes, on a service that has served nothing
    but listings. Its idle size is taken at rest after one listing, which
    pages in the code and tables that any listing uses; the fresh size is
    reported beside it."""
    fresh = settled_rss(pid, 0.5)
    one_listing_peak(port, key, pid, 1)
    idle = settled_rss(pid, 0.5)
    one_peaks = one_listing_peak(port, key, pid, runs["peak"])
    say(f"scale-{n}: {CONCURRENT} listings at once, {runs['concurrent']} runs")
    eight_peaks, walls = [], []
    for _ in range(runs["concurrent"]):
        reset_peak_memory(pid)
        wall, _ = concurrent_listings(port, key, CONCURRENT)
        walls.append(wall)
        eight_peaks.append(proc_status(pid, "VmHWM"))
    after = settled_rss(pid)
    return {
        "fresh": fresh,
        "idle": idle,
        "one_peak": statistics.median(one_peaks),
        "eight_peak": statistics.median(eight_peaks),
        "eight_peaks": eight_peaks,
        "eight_wall": Figure("8 at once", "ms", walls, 1e3, 0),
        "after": after,
    }


def measure_rounds(place, port, key, floor, directories, n, runs):
    """The routes and the floor in interleaved rounds: (times per route,
    floor times, each round's listing / floor, the listing's body, whether
    every route answered the same every time)."""
    routes = ["/font/list", "/font/faces"] + [r for r in ("/font/stamp",) if answers(port, key, r)]
    times = {r: [] for r in routes}
    floors, ratios = [], []
    bodies = {}
    conn = Connection(port)
    try:
        for route in routes:
            _, body, _ = timed_get(conn, wire.signed_target(key, route))
            bodies[route] = {hashlib.sha256(body).hexdigest()}
            if route == "/font/list":
                listing_body = body
        say(f"scale-{n}: {runs['rounds']} rounds of {runs['list']} requests of each of {', '.join(routes)} "
            f"and {runs['floor']} floor runs")
        for _ in range(runs["rounds"]):
            round_times = {r: [] for r in routes}
            for route in routes:
                for _ in range(runs["list"]):
                    took, body, _ = timed_get(conn, wire.signed_target(key, route))
                    round_times[route].append(took)
                    bodies[route].add(hashlib.sha256(body).hexdigest())
            round_floor, _ = floor_seconds(place, floor, directories, runs["floor"], 1)
            for route in routes:
                times[route] += round_times[route]
            floors += round_floor
            ratios.append(statistics.median(round_times["/font/list"]) / statistics.median(round_floor))
    finally:
        conn.close()
    stable = all(len(v) == 1 for v in bodies.values())
    return times, floors, ratios, listing_body, stable


def measure_scale(procs, place, key, floor, n, runs):
    library = make_scale_library(n, len(place.everywhere))
    point_scale_library(library)
    directories = [f"{SCALE_LIBRARY}/"]
    say(f"scale-{n}: warming the page cache by two runs of the floor")
    _, floor_last = floor_seconds(place, floor, directories, 1, 1)
    proc, port = start_service(procs, place, key, SCALE_BUNDLE)
    # Memory first, on a service that has served nothing but listings.
    memory = measure_memory(port, key, proc.pid, n, runs)
    times, floors, ratios, listing_body, stable = measure_rounds(place, port, key, floor, directories, n, runs)
    records = json.loads(listing_body)
    watching = measure_watching(port, key, proc.pid, SCALE_LIBRARY, n, runs["watch_seconds"])
    if proc.poll() is not None:
        sys.exit(f"bench: the service exited with {proc.returncode} during scale-{n}")
    stop_service(proc)

    fc_runs = 1 if n >= 50000 else 3
    say(f"scale-{n}: fc-scan, {fc_runs} run(s)")
    fc_times, fc_faces = hyperfine(place, f"fc-scan-{n}", ["fc-scan", "--format", FC_FORMAT] + directories,
                                   fc_runs, 0)
    return {
        "n": n,
        "faces": len(records),
        "files": len({r["Path"] for r in records}),
        "floor_faces": int(floor_last["faces"]),
        "reply": len(listing_body),
        "sha256": hashlib.sha256(listing_body).hexdigest(),
        "stable": stable,
        "times": {r: Figure(r, "ms", v, 1e3, 1) for r, v in times.items()},
        "floor": Figure("floor", "ms", floors, 1e3, 1),
        "ratios": ratios,
        "fc_scan": Figure("fc-scan", "ms", fc_times, 1e3, 0),
        "fc_faces": fc_faces,
        "watching": watching,
        **memory,
    }
