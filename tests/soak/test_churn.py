"""Font files replaced, truncated, deleted and recreated while listings,
downloads and previews run: every listing is a 200 with valid JSON, every
download is whole with its announced length or cut short, every preview a
font or a 500 that names its fault, and the process lives on."""
import http.client
import json
import os
import random
import shutil
import threading
import time

import pytest

from conftest import pick

NAMES = ("Churn-A.ttf", "Churn-B.ttf", "Churn-C.otf", "Churn-D.ttc")
SOURCES = ("FixtureSans-Regular.ttf", "FixtureSans-Bold.ttf", "CffSans-Bold.otf", "Trio.ttc", "Cjk.ttf")
CLIENTS = 8
BIG = "Churn-Big.ttf"
BIG_SIZE = 16 << 20


class Churner:
    """Changes the churned files at random until stopped."""

    def __init__(self, directory, contents, seed):
        self.directory, self.contents = directory, contents
        self.rng = random.Random(seed)
        self.ops = {"replace": 0, "truncate": 0, "delete": 0, "recreate": 0}

    def step(self):
        path = self.directory / self.rng.choice(NAMES)
        op = self.rng.choice(list(self.ops))
        data = self.rng.choice(self.contents)
        try:
            if op == "replace":
                tmp = path.with_name(path.name + ".tmp")
                tmp.write_bytes(data)
                os.replace(tmp, path)
            elif op == "truncate":
                with open(path, "r+b") as f:
                    f.truncate(self.rng.randrange(os.fstat(f.fileno()).st_size + 1))
            elif op == "delete":
                path.unlink()
            else:
                # Written in pieces, so that readers also see it half done.
                with open(path, "wb") as f:
                    for i in range(0, len(data), 256):
                        f.write(data[i:i + 256])
                        f.flush()
        except FileNotFoundError:
            return
        self.ops[op] += 1


def download(service, name, read_slowly=None):
    """(status, announced length, bytes received, whole?) of one download."""
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
    try:
        conn.request("GET", service.url("/font/file", {"fn": name}))
        reply = conn.getresponse()
        announced = reply.getheader("Content-Length")
        if reply.status != 200:
            return reply.status, announced, reply.read(), True
        received = bytearray()
        try:
            while True:
                chunk = reply.read(65536)
                if not chunk:
                    break
                received += chunk
                if read_slowly:
                    read_slowly(len(received))
        except http.client.IncompleteRead as e:
            received += e.partial
            return 200, int(announced), bytes(received), False
        return 200, int(announced), bytes(received), len(received) == int(announced)
    finally:
        conn.close()


def check_download(result, counts):
    status, announced, body, whole = result
    if status == 500:
        # The file went away or changed kind between lookup and open.
        assert body.startswith((b"cannot find font", b"open ", b"stat ")), body
        counts["gone"] += 1
    else:
        assert status == 200
        assert len(body) <= announced, f"{len(body)} bytes for an announced {announced}"
        counts["whole" if whole else "cut"] += 1


def check_preview(reply, counts):
    if reply.status == 500:
        # Gone, changed kind, or cut short between lookup and read.
        assert reply.body.startswith((b"cannot find font", b"open ", b"stat ", b"read ", b"no readable font",
                                      b"index is out of range", b"the subsetter failed")), reply
        counts["preview_refused"] += 1
    else:
        assert reply.status == 200, reply
        assert reply.body[:4] in (b"\0\1\0\0", b"OTTO"), reply
        counts["previews"] += 1


@pytest.mark.tsan
def test_listings_and_downloads_survive_churn(service, font_dirs, fixtures, figures):
    contents = [(fixtures / s).read_bytes() for s in SOURCES]
    for name, data in zip(NAMES, contents):
        (font_dirs.user / name).write_bytes(data)
    for s in SOURCES:
        shutil.copyfile(fixtures / s, font_dirs.library / s)

    seconds = pick(6.0, 300.0)
    end = time.monotonic() + seconds
    churner = Churner(font_dirs.user, contents, 1)
    counts = {"listings": 0, "whole": 0, "cut": 0, "gone": 0, "previews": 0, "preview_refused": 0}
    failures, lock = [], threading.Lock()

    def churn():
        while time.monotonic() < end and not failures:
            churner.step()

    def client(seed):
        rng = random.Random(seed)
        try:
            while time.monotonic() < end and not failures:
                draw = rng.random()
                if draw < 0.2:
                    reply = service.get("/font/preview", {"fn": rng.choice(NAMES), "text": "Churn 12"}, timeout=60)
                    with lock:
                        check_preview(reply, counts)
                elif draw < 0.6:
                    reply = service.get("/font/list", timeout=60)
                    assert reply.status == 200, reply
                    faces = json.loads(reply.body)
                    assert isinstance(faces, list) and len(faces) >= 7  # the library's copies stay
                    with lock:
                        counts["listings"] += 1
                else:
                    result = download(service, rng.choice(NAMES))
                    with lock:
                        check_download(result, counts)
        except Exception as e:
            with lock:
                failures.append(f"{type(e).__name__}: {e}")

    threads = [threading.Thread(target=churn)] + [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures[:5]
    assert service.proc.poll() is None
    assert service.get("/font/version").status == 200
    figures.update(seconds=seconds, clients=CLIENTS, **counts, **{f"op_{k}": v for k, v in churner.ops.items()})


@pytest.mark.tsan
def test_file_truncated_while_it_is_sent(service, font_dirs, fixtures, figures):
    """A large font cut short while the service streams that very file: the
    reply ends early, and never carries more than it announced."""
    path = font_dirs.system / BIG
    font = (fixtures / "FixtureSans-Regular.ttf").read_bytes()
    rounds = pick(3, 20)
    results = []
    for i in range(rounds):
        # A font with filler after its tables: still readable, and large.
        path.write_bytes(font + b"\0" * (BIG_SIZE - len(font)))
        cut_at = BIG_SIZE // 4 + i * 4096
        done = []

        def truncate_once(received):
            if received >= 256 * 1024 and not done:
                os.truncate(path, cut_at)
                done.append(received)
            time.sleep(0.001)

        status, announced, body, whole = download(service, BIG, read_slowly=truncate_once)
        assert status == 200 and announced == BIG_SIZE
        assert not whole and len(body) < announced, (len(body), announced)
        assert body[:len(font)] == font
        results.append(len(body))
        # The listing still reads the cut file.
        assert service.get("/font/list").status == 200
    assert service.proc.poll() is None
    figures.update(rounds=rounds, announced=BIG_SIZE, received_min=min(results), received_max=max(results))
