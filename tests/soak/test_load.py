"""Fifty clients for a bounded time, mixing listings, downloads, previews,
the version, stamps, listings that have not changed, unrouted paths and bad
signatures: each request gets the status it should, the process stays up,
and its threads and memory come back."""
import http.client
import json
import random
import shutil
import threading
import time
import urllib.parse
from collections import Counter

import pytest

from conftest import SANITIZED, VERSION_BODY, pick, wait_until

CLIENTS = 50
KINDS = ("list", "file", "preview", "version", "stamp", "unchanged", "unrouted", "badsign", "stale")
FONTS = ("FixtureSans-Regular.ttf", "FixtureSans-Bold.ttf", "Trio.ttc", "CffSans-Bold.otf", "Arial Bold.ttf",
         "Escapes.ttf", "Cjk.ttf", "Garbage.ttf", "Empty.ttf")
LISTED_FACES = 10  # Trio.ttc holds three, LARGE one; Garbage.ttf and Empty.ttf none
PREVIEW_TEXT = "Load \u5b57 0123"
# A face with a table of 6 MiB, which previews read in pieces at once into
# pages they share; a preview in twenty is of it.
LARGE = "LargeFpgm.ttf"


class Client:
    """One client: a kept-alive connection, replaced now and then by a new one."""

    def __init__(self, service, rng, files, previews, stamp):
        self.service, self.rng, self.files, self.previews, self.stamp = service, rng, files, previews, stamp
        self.conn = None

    def request(self, target, headers=None):
        if self.conn is None or self.rng.random() < 0.25:
            self.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=60)
        try:
            self.conn.request("GET", target, headers=headers or {})
            reply = self.conn.getresponse()
            body = reply.read()
        except Exception:
            self.close()
            raise
        if reply.getheader("Connection", "").lower() == "close":
            self.close()
        return reply.status, reply, body

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def one(self):
        """Sends one request of a kind chosen at random and checks its answer;
        returns the kind."""
        kind = self.rng.choice(KINDS)
        svc = self.service
        if kind == "list":
            status, reply, body = self.request(svc.url("/font/list"))
            assert status == 200, body[:200]
            assert len(json.loads(body)) == LISTED_FACES
            assert reply.getheader("ETag") == f'"{self.stamp}"'
        elif kind == "stamp":
            status, _, body = self.request(svc.url("/font/stamp"))
            assert (status, json.loads(body)) == (200, self.stamp), body[:200]
        elif kind == "unchanged":
            route = self.rng.choice(("/font/list", "/font/faces"))
            status, _, body = self.request(svc.url(route), {"If-None-Match": f'"{self.stamp}"'})
            assert (status, body) == (304, b""), body[:200]
        elif kind == "file":
            name = self.rng.choice(list(self.files))
            status, reply, body = self.request(svc.url("/font/file", {"fn": name}))
            assert status == 200, body[:200]
            assert int(reply.getheader("Content-Length")) == len(body) and body == self.files[name]
        elif kind == "preview":
            name = LARGE if self.rng.random() < 0.05 else self.rng.choice([n for n in self.previews if n != LARGE])
            status, _, body = self.request(svc.url("/font/preview", {"fn": name, "text": PREVIEW_TEXT}))
            # Each file's preview is the same every time; a file holding no
            # font gets its 500 every time.
            assert (status, body) == self.previews[name], body[:200]
        elif kind == "version":
            status, _, body = self.request(svc.url("/font/version"))
            assert (status, body) == (200, VERSION_BODY)
        elif kind == "unrouted":
            status, _, body = self.request(svc.url(self.rng.choice(("/font/lists", "/font/list/", "/x"))))
            assert (status, body) == (404, b"404 page not found\n")
        elif kind == "badsign":
            params = svc.sign("/font/list")
            params["s"] = params["s"][::-1]
            status, _, body = self.request("/font/list?" + urllib.parse.urlencode(params))
            assert (status, body) == (500, b"sign wrong\n")
        else:
            params = svc.sign("/font/version", t=int(time.time()) - 60)
            status, _, body = self.request("/font/version?" + urllib.parse.urlencode(params))
            assert (status, body) == (500, b"time wrong\n")
        return kind


def run_clients(service, files, previews, seconds, clients, stamp):
    counts, failures, lock = Counter(), [], threading.Lock()
    end = time.monotonic() + seconds

    def loop(seed):
        client = Client(service, random.Random(seed), files, previews, stamp)
        try:
            while time.monotonic() < end and not failures:
                kind = client.one()
                with lock:
                    counts[kind] += 1
        except Exception as e:  # the first failure stops every client
            with lock:
                failures.append(f"{type(e).__name__}: {e}")
        finally:
            client.close()

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures[:5]
    return counts


@pytest.mark.tsan
def test_fifty_clients_mixed_requests(service, proc, font_dirs, fixtures, figures):
    for name in FONTS:
        shutil.copyfile(fixtures / name, font_dirs.system / name)
    files = {n: (fixtures / n).read_bytes() for n in FONTS if n != "Empty.ttf"}
    shutil.copyfile(fixtures / "large" / LARGE, font_dirs.system / LARGE)
    previews = {}
    for name in FONTS + (LARGE,):
        reply = service.get("/font/preview", {"fn": name, "text": PREVIEW_TEXT})
        assert reply.status == (500 if name in ("Garbage.ttf", "Empty.ttf") else 200), reply
        previews[name] = (reply.status, reply.body)

    stamp = json.loads(service.get("/font/stamp").body)

    # Warm up, so that the start figures are those of a service that has
    # served every kind of request already.
    run_clients(service, files, previews, 1.0, CLIENTS, stamp)
    time.sleep(1.0)
    threads0, fds0, rss0 = proc.threads(), proc.fds(), proc.rss_kib()

    seconds = pick(8.0, 600.0)
    start = time.monotonic()
    counts = run_clients(service, files, previews, seconds, CLIENTS, stamp)
    elapsed = time.monotonic() - start
    rss_peak = proc.rss_kib()

    assert service.proc.poll() is None
    back = wait_until(lambda: proc.threads() == threads0 and proc.fds() == fds0, 30)
    assert back, f"threads {proc.threads()} (was {threads0}), descriptors {proc.fds()} (was {fds0})"
    rss1 = proc.rss_kib()
    figures.update(clients=CLIENTS, seconds=round(elapsed, 1), requests=sum(counts.values()),
                   per_second=round(sum(counts.values()) / elapsed), **{f"n_{k}": v for k, v in sorted(counts.items())},
                   rss_start_mib=round(rss0 / 1024, 1), rss_end_of_load_mib=round(rss_peak / 1024, 1),
                   rss_after_mib=round(rss1 / 1024, 1), threads=f"{threads0}->{proc.threads()}",
                   fds=f"{fds0}->{proc.fds()}")
    assert all(counts[k] > 0 for k in KINDS), counts
    if not SANITIZED:
        # Thread arenas of the allocator may keep some pages; a leak per
        # request would show as growth with the request count.
        assert rss1 <= rss0 + 64 * 1024, f"resident memory {rss0} KiB -> {rss1} KiB"
