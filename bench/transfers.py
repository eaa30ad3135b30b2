"""The service's deliveries: a whole font file against nginx's sendfile,
and /font/version under wrk."""
import os
import re
import sys
import time
import urllib.parse

import fontbridge_wire as wire

from connection import Connection, timed_get
from figures import Figure
from processes import core_siblings, pin_process, run_checked, say, start_nginx

VERSION_SECONDS = 3


def transfer_cpus(place):
    """Two processors for the file transfers: one for the client, one for
    whichever server sends, not sharing a core when the machine says so. A
    transfer over loopback is two copies on two processors, and its speed
    depends on where they run; fixing them gives both servers the same."""
    if place.narrowed:
        # The client among the clients' processors, the server among its own.
        return place.clients[0], place.servers[-1]
    cpus = list(place.everywhere)
    client = cpus[0]
    near = core_siblings(client)
    others = [c for c in cpus if c not in near] or [c for c in cpus if c != client] or [client]
    return client, others[0]


def throughput(conn, make_target, expected, downloads):
    """Bytes per second over downloads of the same file on one connection."""
    start = time.perf_counter()
    for _ in range(downloads):
        _, _, length = timed_get(conn, make_target(), keep=False)
        if length != expected:
            sys.exit(f"bench: got {length} bytes of a {expected}-byte file")
    return expected * downloads / (time.perf_counter() - start)


def measure_file(procs, place, port, pid, key, path, size, runs):
    say(f"5. the largest font file ({size / 2**20:.1f} MiB) through /font/file and nginx, {runs} runs")
    client_cpu, server_cpu = transfer_cpus(place)
    nginx_port = start_nginx(procs, os.path.dirname(path), server_cpu)
    everywhere = os.sched_getaffinity(0)
    pin_process(pid, {server_cpu})
    os.sched_setaffinity(0, {client_cpu})
    name = os.path.basename(path)
    # Enough downloads per run that a run lasts long beside its set-up.
    downloads = max(4, (512 << 20) // size)
    targets = {
        "service": (port, lambda: wire.signed_target(key, "/font/file", [("fn", path)])),
        "by_name": (port, lambda: wire.signed_target(key, "/font/file", [("fn", name)])),
        "nginx": (nginx_port, lambda: "/" + urllib.parse.quote(name)),
    }
    values = {k: [] for k in targets}
    conns = {k: Connection(p) for k, (p, _) in targets.items()}
    try:
        for k, (_, make) in targets.items():
            throughput(conns[k], make, size, 1)
        for _ in range(runs):
            # Interleaved, so that a slow moment of the machine falls on all.
            for k, (_, make) in targets.items():
                values[k].append(throughput(conns[k], make, size, downloads))
    finally:
        for c in conns.values():
            c.close()
        os.sched_setaffinity(0, everywhere)
        pin_process(pid, set(place.servers))
    gib = 1 / 2**30
    return {
        "service": Figure(f"/font/file by full path ({name})", "GiB/s", values["service"], gib, 2),
        "by_name": Figure(f"/font/file by file name, lookup included ({name})", "GiB/s", values["by_name"], gib, 2),
        "nginx": Figure(f"nginx, sendfile on, same file ({name})", "GiB/s", values["nginx"], gib, 2),
        "downloads": downloads,
        "cpus": (client_cpu, server_cpu),
    }


WRK_UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0}


def wrk_seconds(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    return float(m.group(1)) * WRK_UNITS[m.group(2)]


def measure_version(place, port, key, runs):
    threads = min(2, place.cores)
    connections = 16
    say(f"6. /font/version under wrk, {threads} threads, {connections} connections, "
        f"{runs} runs of {VERSION_SECONDS} s")
    rps, p50, p99, worst = [], [], [], []
    for _ in range(runs):
        url = f"http://{wire.HOST}:{port}" + wire.signed_target(key, "/font/version")
        out = run_checked(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{VERSION_SECONDS}s",
                           "--latency", url], "wrk")
        if "Non-2xx" in out or re.search(r"Socket errors:", out):
            sys.exit("bench: wrk saw failed requests:\n" + out)
        rps.append(float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)))
        p50.append(wrk_seconds(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)))
        p99.append(wrk_seconds(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)))
        worst.append(wrk_seconds(re.search(r"^\s+Latency\s+\S+\s+\S+\s+(\S+)", out, re.M).group(1)))
    return {
        "rps": Figure(f"/font/version, wrk -t{threads} -c{connections}: requests per second", "req/s", rps, 1, 0),
        "p50": Figure("/font/version latency, median request", "µs", p50, 1e6, 0),
        "p99": Figure("/font/version latency, 99th percentile", "µs", p99, 1e6, 0),
        "max": Figure("/font/version latency, slowest request", "ms", worst, 1e3, 2),
    }


def wrk_version(port, key, origin, threads, connections):
    """One wrk run of /font/version signed with key, sent as from a page at
    origin: requests per second."""
    url = f"http://{wire.HOST}:{port}" + wire.signed_target(key, "/font/version")
    out = run_checked(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{VERSION_SECONDS}s",
                       "-H", f"Origin: {origin}", url], "wrk")
    if "Non-2xx" in out or re.search(r"Socket errors:", out):
        sys.exit("bench: wrk saw failed requests:\n" + out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def measure_paired_version(place, port, key, paired_key, origin, runs):
    """/font/version signed with a site's paired key against the same
    request signed with the signing key, both from the site's origin, in
    alternating runs so that both meet the same machine."""
    threads = min(2, place.cores)
    connections = 16
    say(f"6e. /font/version signed with a paired key and with the signing key, {runs} alternating runs each")
    paired, signing = [], []
    for _ in range(runs):
        signing.append(wrk_version(port, key, origin, threads, connections))
        paired.append(wrk_version(port, paired_key, origin, threads, connections))
    return {
        "paired": Figure(f"/font/version signed with a paired key, wrk -t{threads} -c{connections}: requests per "
                         "second", "req/s", paired, 1, 0),
        "signing": Figure("the same signed with the signing key, alternating runs", "req/s", signing, 1, 0),
    }
