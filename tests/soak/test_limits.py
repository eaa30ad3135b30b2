"""What one connection may hold: a connection that sends nothing, stops
inside its request head or trickles it is closed after the service's time
limits (the fixture bundle's, shortened by its build); connections stalled
after a megabyte of head each give back their memory; and under a small
descriptor limit, idle connections cannot keep a fresh request or a
listing from the descriptors they need."""
import json
import select
import shutil
import socket
import threading
import time

import pytest

from conftest import (HEAD_LIMIT, IDLE_LIMIT, VERSION_BODY, descriptor_limit, peak_rss_kib, start_service_with_nofile,
                      wait_until)

# Time past a limit within which the service must have acted on it.
MARGIN = 10.0


def readable(sock, timeout=0.0):
    """Whether the service has sent something on sock or closed it, within
    timeout seconds."""
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(timeout * 1000))


def is_closed(sock):
    """Whether the service has closed sock (at once, without waiting)."""
    if not readable(sock):
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except ConnectionResetError:
        return True


def read_until_closed(sock, timeout):
    """Everything the service sends on sock until it closes it; raises
    socket.timeout when it has not closed it within timeout seconds."""
    sock.settimeout(timeout)
    chunks = []
    try:
        while chunk := sock.recv(65536):
            chunks.append(chunk)
    except ConnectionResetError:
        pass
    return b"".join(chunks)


def sound_request(service, close=False):
    return (f"GET {service.url('/font/version')} HTTP/1.1\r\nHost: x\r\n" +
            ("Connection: close\r\n" if close else "") + "\r\n").encode()


# Each returns when the clock of the limit started.
def sends_nothing(sock, service):
    return time.monotonic()


def stops_inside_its_head(sock, service):
    start = time.monotonic()
    sock.sendall(b"GET /font/version HTTP/1.1\r\nHo")
    return start


def trickles_its_head(sock, service):
    """One byte of an endless header every quarter second until the service
    answers: only a deadline for the whole head ends it."""
    start = time.monotonic()
    sock.sendall(b"GET /font/version HTTP/1.1\r\nX-Slow: ")
    while time.monotonic() < start + HEAD_LIMIT + MARGIN and not readable(sock, 0.25):
        sock.sendall(b"a")
    return start


def kept_alive_after_a_reply(sock, service):
    sock.sendall(sound_request(service))
    reply = b""
    while VERSION_BODY not in reply:
        chunk = sock.recv(65536)
        assert chunk, reply
        reply += chunk
    assert reply.startswith(b"HTTP/1.1 200 "), reply
    return time.monotonic()


# (what the client does, the limit that closes the connection, what the
# service sends before closing it, beyond the reply to the client's request).
HELD = [
    (sends_nothing, IDLE_LIMIT, b""),
    (stops_inside_its_head, HEAD_LIMIT, b"HTTP/1.1 408 Request Timeout\r\n"),
    (trickles_its_head, HEAD_LIMIT, b"HTTP/1.1 408 Request Timeout\r\n"),
    (kept_alive_after_a_reply, IDLE_LIMIT, b""),
]


def test_connections_without_a_whole_request_are_closed_after_their_limit(service, figures):
    results = {}

    def hold(act, limit, wanted):
        with socket.create_connection(("127.0.0.1", service.port), timeout=limit + MARGIN) as sock:
            start = act(sock, service)
            rest = read_until_closed(sock, limit + MARGIN)
            results[act.__name__] = (time.monotonic() - start, rest)

    threads = [threading.Thread(target=hold, args=row) for row in HELD]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for act, limit, wanted in HELD:
        assert act.__name__ in results, f"{act.__name__}: the service never closed the connection"
        elapsed, rest = results[act.__name__]
        assert rest.startswith(wanted) and (wanted or rest == b""), (act.__name__, rest[:200])
        assert elapsed >= limit - 1.0, (act.__name__, elapsed)
        figures[act.__name__ + "_s"] = round(elapsed, 2)
    assert service.get("/font/version").status == 200
    figures.update(head_limit_s=HEAD_LIMIT, idle_limit_s=IDLE_LIMIT)


def test_stalled_heads_give_back_their_memory(service, proc, figures):
    """200 connections each stalled after a megabyte of head (a head may
    hold a little over one MiB): each is answered 408 and closed once the
    head time limit has passed, and the threads and descriptors come back."""
    count, size = 200, 1_000_000
    assert service.get("/font/version").status == 200
    time.sleep(0.5)
    threads0, fds0 = proc.threads(), proc.fds()
    head = b"GET /font/version HTTP/1.1\r\nHost: x\r\nX-Filler: " + b"a" * size
    conns = []
    try:
        start = time.monotonic()
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", service.port), timeout=HEAD_LIMIT + MARGIN)
            sock.sendall(head)
            conns.append(sock)
        held = wait_until(lambda: proc.threads() >= threads0 + count, HEAD_LIMIT)
        replies = [read_until_closed(sock, HEAD_LIMIT + MARGIN) for sock in conns]
        closed_after = time.monotonic() - start
    finally:
        for sock in conns:
            sock.close()
    assert held, f"{proc.threads()} threads for {count} connections (from {threads0})"
    refused = [r for r in replies if r.startswith(b"HTTP/1.1 408 ")]
    assert len(refused) == count, [r[:40] for r in replies if r not in refused][:3]
    back = wait_until(lambda: proc.threads() == threads0 and proc.fds() == fds0, 30)
    assert back, f"threads {proc.threads()} (was {threads0}), descriptors {proc.fds()} (was {fds0})"
    assert service.get("/font/version").status == 200
    figures.update(connections=count, head_bytes=len(head), vmhwm_mib=round(peak_rss_kib(service.proc.pid) / 1024),
                   rss_after_mib=round(proc.rss_kib() / 1024),
                   all_closed_after_s=round(closed_after, 1))


IDLE = 250


# The descriptor limit as soft:hard, which the service raises to hard:hard,
# and whether its connection cap is then below IDLE: with 256 descriptors,
# idle connections would otherwise hold nearly all of them.
@pytest.mark.parametrize("nofile, capped", [("256:256", True), ("256:4096", False)])
def test_idle_connections_leave_descriptors_for_requests(tmp_path, font_dirs, fixtures, nofile, capped, figures):
    for font in sorted(fixtures.glob("*.tt[fc]"))[:30]:
        shutil.copyfile(font, font_dirs.user / font.name)
    svc = start_service_with_nofile(tmp_path, nofile)
    conns = []
    try:
        hard = int(nofile.split(":")[1])
        assert descriptor_limit(svc.proc.pid) == hard
        listing = svc.get("/font/list")
        assert listing.status == 200
        faces = len(json.loads(listing.body))
        for _ in range(IDLE):
            conns.append(socket.create_connection(("127.0.0.1", svc.port), timeout=10))
        # Answered long before the idle limit could free a descriptor.
        start = time.monotonic()
        reply = svc.get("/font/version", timeout=IDLE_LIMIT / 2)
        fresh_ms = round(1000 * (time.monotonic() - start), 1)
        assert reply.status == 200 and reply.body == VERSION_BODY
        under_pressure = svc.get("/font/list", timeout=IDLE_LIMIT / 2)
        assert under_pressure.status == 200 and under_pressure.body == listing.body, \
            f"{len(json.loads(under_pressure.body or b'[]'))} of {faces} faces"
        closed = [is_closed(sock) for sock in conns]
        if capped:
            # The longest idle were closed to make room, the latest kept.
            assert closed[0] and not closed[-1], closed
            assert closed == sorted(closed, reverse=True), closed
        else:
            assert not any(closed), closed
        figures.update(nofile=nofile, faces=faces, idle=IDLE, closed_for_room=sum(closed), fresh_request_ms=fresh_ms)
    finally:
        for sock in conns:
            sock.close()
        svc.stop()
