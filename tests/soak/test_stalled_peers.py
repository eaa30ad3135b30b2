"""Peers that stop reading a reply, and peers that hold long unfinished
request heads, against the fixture bundle and its shortened limits.

A reply whose peer takes none of its bytes for the write time limit is
given up and its connection closed, giving back its thread and
descriptors, and the memory of a listing it held; while the connection
cap is full of such writers, a fresh request closes the one stalled the
longest and is answered at once. What
the connections' read buffers hold of request heads stays within the head
budget, whatever number of connections send a megabyte of head each."""
import importlib.util
import os
import select
import socket
import threading
import time

import pytest

from conftest import (HEAD_LIMIT, SANITIZED, VERSION_BODY, Process, build_value, e2e, peak_rss_kib, pick,
                      start_service_with_nofile, wait_until)
from fontTools.ttLib.tables.DefaultTable import DefaultTable

# The fixture bundle's write time limit in seconds, as its build sets it.
WRITE_LIMIT = int(build_value("FONTBRIDGE_FIXTURE_WRITE_TIMEOUT_MS", "20000")) / 1000
# Time past a limit within which the service must have acted on it.
MARGIN = 10.0
# The service's own cap on connections under the descriptor limit the
# soak tests give it.
CAP = 1024
BIG_FONT = "Big.ttf"
BIG_SIZE = 64 << 20

_spec = importlib.util.spec_from_file_location("make_fixtures",
                                               e2e.SOURCE / "tests" / "fixtures" / "make_fixtures.py")
make_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(make_fixtures)


def big_font_bytes(size):
    """A face with a table of zeros that makes the file about size bytes."""
    font = make_fixtures.simple("Big Stall", "BigStall-Regular").build()
    padding = DefaultTable("fpgm")
    padding.data = bytes(size)
    font["fpgm"] = padding
    return make_fixtures.font_bytes(font)


@pytest.fixture
def big_font(font_dirs):
    path = font_dirs.user / BIG_FONT
    path.write_bytes(big_font_bytes(BIG_SIZE))
    return path


def sockets_open(proc):
    """The sockets the service holds: its listener, and one a connection."""
    count = 0
    for fd in os.listdir(proc.dir / "fd"):
        try:
            count += os.readlink(proc.dir / "fd" / fd).startswith("socket:")
        except FileNotFoundError:
            pass
    return count


def settled(proc):
    """Waits until the service holds no connection but its listener, and the
    threads of those that were have ended: a connection's thread closes its
    socket first, then ends, slower under a sanitizer."""
    assert wait_until(lambda: sockets_open(proc) == 1, MARGIN), f"{sockets_open(proc) - 1} connections left open"
    seen = []

    def steady():
        seen.append(proc.threads())
        return len(seen) >= 10 and len(set(seen[-10:])) == 1

    assert wait_until(steady, MARGIN, step=0.02), seen[-10:]


def stalled_peer(port, request):
    """A connection with a receive buffer of a KiB that sends request and
    never reads."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.sendall(request)
    return sock


def has_bytes(sock):
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(0))


def drain(sock, timeout):
    """How many bytes arrive on sock until the service closes it; None when
    it is still open after timeout seconds."""
    sock.settimeout(timeout)
    total = 0
    try:
        while chunk := sock.recv(1 << 20):
            total += len(chunk)
    except ConnectionResetError:
        pass
    except socket.timeout:
        return None
    return total


def file_request(service):
    return (f"GET {service.url('/font/file', {'fn': BIG_FONT})} HTTP/1.1\r\nHost: x\r\n\r\n").encode()


@pytest.mark.tsan
def test_a_cap_full_of_stalled_writers_leaves_the_service_responsive(service, proc, big_font, figures):
    assert service.get("/font/version").status == 200
    settled(proc)
    threads0, fds0 = proc.threads(), proc.fds()
    rounds = pick(1, 3)
    answered, closed_after = [], []
    peak_threads = 0
    for _ in range(rounds):
        request = file_request(service)
        conns = []
        try:
            start = time.monotonic()
            for _ in range(CAP):
                conns.append(stalled_peer(service.port, request))
            # Every reply has begun, and stalls at once in the peer's KiB.
            assert wait_until(lambda: all(has_bytes(sock) for sock in conns), WRITE_LIMIT / 2), \
                f"{sum(has_bytes(s) for s in conns)} of {CAP} replies begun"
            peak_threads = max(peak_threads, proc.threads())
            began = time.monotonic()
            # Answered long before the write time limit could free a
            # connection: the cap closes a stalled writer for it.
            reply = service.get("/font/version", timeout=WRITE_LIMIT / 2)
            answered.append(time.monotonic() - began)
            assert reply.status == 200 and reply.body == VERSION_BODY
            # The rest are closed by the write time limit, unread.
            back = wait_until(lambda: proc.threads() == threads0 and proc.fds() == fds0, WRITE_LIMIT + MARGIN)
            closed_after.append(time.monotonic() - start)
            assert back, f"threads {proc.threads()} (was {threads0}), descriptors {proc.fds()} (was {fds0})"
            sizes = [drain(sock, MARGIN) for sock in conns[:8]]
            assert all(size is not None and size < BIG_SIZE for size in sizes), sizes
        finally:
            for sock in conns:
                sock.close()
    assert service.proc.poll() is None
    figures.update(connections=CAP, rounds=rounds, write_limit_s=WRITE_LIMIT, threads_before=threads0,
                   threads_held=peak_threads, fresh_request_ms=round(1000 * max(answered), 1),
                   all_closed_after_s=round(max(closed_after), 1), threads_after=proc.threads(),
                   fds_after=proc.fds(), rss_after_mib=round(proc.rss_kib() / 1024))


@pytest.mark.tsan
def test_a_download_whose_reader_stops_is_closed(service, proc, big_font, figures):
    """A client reads the start of a 64 MiB download and stops: its
    connection closes within the write time limit of its last read."""
    assert service.get("/font/version").status == 200
    settled(proc)
    threads0, fds0 = proc.threads(), proc.fds()
    sock = socket.create_connection(("127.0.0.1", service.port), timeout=10)
    try:
        sock.sendall(file_request(service))
        got = 0
        while got < (1 << 20):
            chunk = sock.recv(65536)
            assert chunk
            got += len(chunk)
        stopped = time.monotonic()
        back = wait_until(lambda: proc.threads() == threads0 and proc.fds() == fds0, WRITE_LIMIT + MARGIN)
        closed_after = time.monotonic() - stopped
        assert back, f"threads {proc.threads()} (was {threads0}), descriptors {proc.fds()} (was {fds0})"
        rest = drain(sock, MARGIN)
        assert rest is not None and got + rest < BIG_SIZE, (got, rest)
    finally:
        sock.close()
    figures.update(read_before_stopping=got, closed_after_s=round(closed_after, 1), write_limit_s=WRITE_LIMIT)


# Routes whose replies, over COPIES files in a directory of a long name,
# are far larger than the sockets of both ends hold, and the stalled peers
# of each.
LISTINGS = [("/font/faces", pick(5, 20)), ("/font/list", pick(5, 20))]
COPIES = 20_000


@pytest.mark.parametrize("route, count", LISTINGS)
def test_stalled_listings_give_back_their_memory(service, proc, font_dirs, route, count, figures):
    # One face built, its PostScript name's digits patched in each copy:
    # faces of one name are listed once. Nothing reads the checksums.
    face = make_fixtures.font_bytes(make_fixtures.simple("Stall Copy", "StallCopy-ZZZZZ").build())
    directory = font_dirs.user / ("long-named-directory-" * 10)
    directory.mkdir()
    for k in range(COPIES):
        digits = f"{k:05d}"
        data = face.replace(b"ZZZZZ", digits.encode()).replace("ZZZZZ".encode("utf-16-be"),
                                                               digits.encode("utf-16-be"))
        (directory / f"StallCopy{digits}.ttf").write_bytes(data)
    whole = service.get(route)
    assert whole.status == 200
    settled(proc)
    threads0, fds0, rss0 = proc.threads(), proc.fds(), proc.rss_kib()
    request = f"GET {service.url(route)} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    conns = []
    try:
        for _ in range(count):
            conns.append(stalled_peer(service.port, request))
        assert wait_until(lambda: all(has_bytes(sock) for sock in conns), WRITE_LIMIT / 2)
        rss_held = proc.rss_kib()
        start = time.monotonic()
        back = wait_until(lambda: proc.threads() == threads0 and proc.fds() == fds0, WRITE_LIMIT + MARGIN)
        closed_after = time.monotonic() - start
        assert back, f"threads {proc.threads()} (was {threads0}), descriptors {proc.fds()} (was {fds0})"
        sizes = [drain(sock, MARGIN) for sock in conns]
        assert all(size is not None and size < len(whole.body) for size in sizes), sizes
    finally:
        for sock in conns:
            sock.close()
    # What the replies held is given back, not kept for the next ones; a
    # sanitizer's quarantine keeps what is freed.
    rss_after = proc.rss_kib()
    if not SANITIZED:
        assert rss_after < rss0 + len(whole.body) // 1024, (rss0, rss_held, rss_after)
    figures.update(route=route, stalled=count, reply_mib=round(len(whole.body) / (1 << 20), 1),
                   rss_before_mib=round(rss0 / 1024), rss_held_mib=round(rss_held / 1024),
                   rss_after_mib=round(rss_after / 1024), closed_after_s=round(closed_after, 1))


class HeadSender:
    """Sends a long head on each of conns without ever blocking, as much as
    the sockets take, and keeps what the service answers, until it has
    closed every one."""

    def __init__(self, conns, head):
        self.conns, self.head = conns, head
        self.sent = {sock: 0 for sock in conns}
        self.replies = {sock: b"" for sock in conns}
        self.stop = False
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        poller = select.poll()
        by_fd = {}
        for sock in self.conns:
            sock.setblocking(False)
            poller.register(sock, select.POLLIN | select.POLLOUT)
            by_fd[sock.fileno()] = sock
        while by_fd and not self.stop:
            for fd, events in poller.poll(100):
                sock = by_fd[fd]
                done = False
                if events & (select.POLLIN | select.POLLHUP | select.POLLERR):
                    try:
                        chunk = sock.recv(65536)
                    except BlockingIOError:
                        chunk = None
                    except ConnectionResetError:
                        chunk = b""
                    if chunk == b"":
                        done = True
                    elif chunk:
                        self.replies[sock] += chunk
                if not done and events & select.POLLOUT and self.sent[sock] < len(self.head):
                    try:
                        self.sent[sock] += sock.send(self.head[self.sent[sock]:self.sent[sock] + (1 << 18)])
                    except BlockingIOError:
                        pass
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                if not done and self.sent[sock] >= len(self.head):
                    poller.modify(sock, select.POLLIN)
                if done:
                    poller.unregister(sock)
                    del by_fd[fd]

    def join(self, timeout):
        self.thread.join(timeout)
        return not self.thread.is_alive()

    def close(self):
        self.stop = True
        self.thread.join()
        for sock in self.conns:
            sock.close()


def test_heads_held_in_memory_stay_within_the_budget(tmp_path, figures):
    """A thousand connections each send a head of 1,040,000 bytes that never
    ends: the service's memory stays far below what the heads would take, a
    fresh request is answered meanwhile (the cap is above a thousand), and
    each is answered 408 once its head time limit has passed."""
    count, size = 1000, 1_040_000
    svc = start_service_with_nofile(tmp_path, "8192:8192")
    conns, sender = [], None
    try:
        proc = Process(svc.proc.pid)
        threads = proc.threads
        assert svc.get("/font/version").status == 200
        settled(proc)
        threads0 = threads()
        head = b"GET /font/version HTTP/1.1\r\nHost: x\r\nX-Filler: " + b"a" * size
        start = time.monotonic()
        for _ in range(count):
            conns.append(socket.create_connection(("127.0.0.1", svc.port), timeout=10))
        sender = HeadSender(conns, head)
        conns = []
        held = wait_until(lambda: threads() >= threads0 + count, HEAD_LIMIT)
        began = time.monotonic()
        fresh = svc.get("/font/version", timeout=HEAD_LIMIT / 2)
        fresh_ms = round(1000 * (time.monotonic() - began), 1)
        assert fresh.status == 200 and fresh.body == VERSION_BODY
        assert sender.join(HEAD_LIMIT + MARGIN), "the service kept connections past their head time limit"
        closed_after = time.monotonic() - start
        assert held, f"{threads()} threads for {count} connections (from {threads0})"
        refused = [r for r in sender.replies.values() if r.startswith(b"HTTP/1.1 408 ")]
        assert len(refused) == count, [r[:40] for r in sender.replies.values() if not r.startswith(b"HTTP/1.1 408 ")][:3]
        assert wait_until(lambda: threads() == threads0, MARGIN), f"threads {threads()} (was {threads0})"
        peak_mib = peak_rss_kib(svc.proc.pid) / 1024
        # The budget, what each connection holds of its own, their threads'
        # stacks and the service at rest, far below the gigabyte the heads
        # would take; a sanitizer's own memory aside.
        if not SANITIZED:
            assert peak_mib < 400, peak_mib
        assert svc.get("/font/version").status == 200
        figures.update(connections=count, head_bytes=len(head), vmhwm_mib=round(peak_mib),
                       fresh_request_ms=fresh_ms, all_closed_after_s=round(closed_after, 1),
                       head_bytes_sent_mib=round(sum(sender.sent.values()) / (1 << 20)))
    finally:
        for sock in conns:
            sock.close()
        if sender:
            sender.close()
        svc.stop()
