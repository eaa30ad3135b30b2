"""Event streams held open: 64 of them while listings run, the 65th
refused, and once they close the service is back to its threads,
descriptors and memory of before; a stream left alone gets its comment
line, and the service's processor time while nothing changes is a figure."""
import os
import select
import shutil
import socket
import time

from conftest import SANITIZED, at_once, e2e, pick, wait_until

MAX_STREAMS = 64
HEARTBEAT = 25.0
FIRST_EVENT = b"event: stamp\ndata: "


def open_stream(service):
    """A socket with "/font/events" asked for, once its head and first
    event are in (or the service closed it); returns the socket and what it
    read."""
    sock = socket.create_connection((e2e.wire.HOST, service.port), timeout=15)
    target = e2e.wire.signed_target(service.key, "/font/events")
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {e2e.wire.HOST}\r\n\r\n".encode())
    got = b""
    while FIRST_EVENT not in got or not got.endswith(b"\n\n\r\n"):
        chunk = sock.recv(4096)
        if not chunk:
            break
        got += chunk
    return sock, got


def read_for(sock, seconds):
    """Everything that comes on sock within seconds."""
    end = time.monotonic() + seconds
    got = b""
    while (left := end - time.monotonic()) > 0:
        if not select.select([sock], [], [], left)[0]:
            break
        chunk = sock.recv(4096)
        if not chunk:
            break
        got += chunk
    return got


def processor_seconds(pid):
    """User and system time of process pid, from /proc/PID/stat."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_64_streams_held_while_listings_run(service, proc, font_dirs, fixtures, figures):
    for name in ("FixtureSans-Regular.ttf", "FixtureSans-Bold.ttf", "Trio.ttc", "Widths.ttc"):
        shutil.copyfile(fixtures / name, font_dirs.user / name)
    assert service.get("/font/list").status == 200
    time.sleep(0.5)  # the connection of that request may still be ending
    threads0, fds0, rss0 = proc.threads(), proc.fds(), proc.rss_kib()
    rounds = pick(2, 20)
    listed = []
    for _ in range(rounds):
        streams = []
        try:
            for _ in range(MAX_STREAMS):
                sock, got = open_stream(service)
                streams.append(sock)
                assert got.startswith(b"HTTP/1.1 200 ") and FIRST_EVENT in got, got
            held_threads, held_fds = proc.threads(), proc.fds()
            refused = service.get("/font/events")
            assert (refused.status, refused.body) == (500, b"too many event streams are open: at most 64\n")
            replies = at_once(8, lambda: service.get("/font/list", timeout=30))
            assert all(r.status == 200 for r in replies), replies
            listed.append(len(replies))
        finally:
            for sock in streams:
                sock.close()
        back = wait_until(lambda: proc.threads() == threads0 and proc.fds() == fds0, 30)
        assert back, f"threads {proc.threads()} (was {threads0}), descriptors {proc.fds()} (was {fds0})"
    # Each stream's thread gave its stack back; what malloc keeps of its
    # arenas stays within a few MiB. A sanitizer's allocator keeps freed
    # memory in quarantine, so the bound holds for the plain build only.
    rss1 = proc.rss_kib()
    if not SANITIZED:
        assert rss1 - rss0 < 16 * 1024, f"resident {rss1} KiB after the streams, {rss0} KiB before"
    assert service.proc.poll() is None
    figures.update(streams=MAX_STREAMS, rounds=rounds, listings=sum(listed), threads_before=threads0,
                   threads_held=held_threads, fds_before=fds0, fds_held=held_fds, threads_after=proc.threads(),
                   rss_before_kib=rss0, rss_after_kib=rss1, peak_rss_kib=proc.peak_rss_kib())


def test_a_stream_left_alone_gets_its_comment_line(service, font_dirs, figures):
    hold = pick(HEARTBEAT + 3, 60.0)
    sock, first = open_stream(service)
    try:
        assert first.startswith(b"HTTP/1.1 200 ") and FIRST_EVENT in first, first
        cpu0 = processor_seconds(service.proc.pid)
        start = time.monotonic()
        got = read_for(sock, hold)
        held = time.monotonic() - start
        cpu1 = processor_seconds(service.proc.pid)
    finally:
        sock.close()
    # Chunks of the comment line alone: nothing changed, so no event.
    assert b": \n\n" in got, got
    assert b"event:" not in got, got
    assert got.count(b": \n\n") <= held // HEARTBEAT + 1, got
    figures.update(held_s=round(held, 1), heartbeats=got.count(b": \n\n"),
                   cpu_ms=round(1000 * (cpu1 - cpu0), 1), cpu_percent=round(100 * (cpu1 - cpu0) / held, 4))
