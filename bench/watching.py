"""What watching costs and gives at scale: the service's processor time
while a client holds /font/events open and nothing changes, against a
client polling /font/stamp every 2 s; the time from a font file copied into
the library to the event that tells of it; the watches in use and the
kernel memory they hold."""
import os
import shutil
import socket
import statistics
import threading
import time
from pathlib import Path

import fontbridge_wire as wire

from figures import Figure
from measures import measure_polling
from processes import cpu_seconds, say

COPIES = 10
# How long one copy may take to be told of before the bench gives up on it.
EVENT_WAIT = 10.0


class EventStream:
    """A /font/events stream read on a thread of its own: each stamp it
    tells of, with the time it arrived."""

    def __init__(self, port, key):
        self.sock = socket.create_connection((wire.HOST, port), timeout=None)
        target = wire.signed_target(key, "/font/events")
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {wire.HOST}:{port}\r\n\r\n".encode())
        self.reader = self.sock.makefile("rb")
        status = self.reader.readline().split()
        if len(status) < 2 or status[1] != b"200":
            raise ConnectionError(f"/font/events answered {status!r}")
        while self.reader.readline() not in (b"\r\n", b""):
            pass
        self.stamps = []  # (monotonic time, stamp)
        self.arrived = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        data = b""
        try:
            while size := int(self.reader.readline().split(b";")[0], 16):
                data += self.reader.read(size)
                self.reader.readline()
                while b"\n\n" in data:
                    event, data = data.split(b"\n\n", 1)
                    lines = dict(line.split(b": ", 1) for line in event.split(b"\n") if b": " in line)
                    if lines.get(b"event") == b"stamp":
                        with self.arrived:
                            self.stamps.append((time.monotonic(), lines[b"data"].decode().strip('"')))
                            self.arrived.notify_all()
        except (OSError, ValueError):
            pass

    def wait_for(self, count, timeout):
        """The time the count-th stamp arrived, or None after timeout."""
        with self.arrived:
            self.arrived.wait_for(lambda: len(self.stamps) >= count, timeout)
            return self.stamps[count - 1][0] if len(self.stamps) >= count else None

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


def watch_figures(pid):
    """(watches, bytes of kernel memory they hold): the inotify descriptors'
    watches as /proc tells, each at the size of the kernel's inotify mark
    (from /proc/slabinfo, readable by root; None elsewhere)."""
    watches = 0
    fdinfo = Path(f"/proc/{pid}/fdinfo")
    for entry in fdinfo.iterdir():
        try:
            watches += sum(1 for line in entry.read_text().splitlines() if line.startswith("inotify wd:"))
        except OSError:
            continue
    mark = None
    try:
        for line in Path("/proc/slabinfo").read_text().splitlines():
            if line.startswith("inotify_inode_mark "):
                mark = int(line.split()[3])
    except OSError:
        pass
    return watches, None if mark is None else watches * mark


def stream_cpu(port, key, pid, seconds):
    """The service's processor time while one stream is open and nothing
    changes, as a share of one processor."""
    stream = EventStream(port, key)
    try:
        if stream.wait_for(1, EVENT_WAIT) is None:
            raise ConnectionError("/font/events sent no first stamp")
        start, before = time.monotonic(), cpu_seconds(pid)
        time.sleep(seconds)
        return (cpu_seconds(pid) - before) / (time.monotonic() - start)
    finally:
        stream.close()


def copy_latencies(port, key, library, copies):
    """Seconds from the start of a font file's copy into library to the
    stamp event that follows, copies times; each copy is removed again, and
    its removal waited for, before the next."""
    source = next(p for p in sorted(Path(library).rglob("*")) if p.suffix.lower() in (".ttf", ".otf"))
    stream = EventStream(port, key)
    took = []
    try:
        if stream.wait_for(1, EVENT_WAIT) is None:
            raise ConnectionError("/font/events sent no first stamp")
        seen = 1
        for i in range(copies):
            target = Path(library) / f"bench-watch-{i}{source.suffix}"
            start = time.monotonic()
            shutil.copyfile(source, target)
            arrived = stream.wait_for(seen + 1, EVENT_WAIT)
            if arrived is None:
                raise TimeoutError(f"no event within {EVENT_WAIT:g} s of copying {target.name}")
            took.append(arrived - start)
            seen = len(stream.stamps)
            target.unlink()
            if stream.wait_for(seen + 1, EVENT_WAIT) is None:
                raise TimeoutError(f"no event within {EVENT_WAIT:g} s of removing {target.name}")
            seen = len(stream.stamps)
    finally:
        stream.close()
        for leftover in Path(library).glob("bench-watch-*"):
            leftover.unlink()
    return took


def measure_watching(port, key, pid, library, n, seconds):
    say(f"scale-{n}: watching: {seconds} s with one event stream open, {seconds} s polling /font/stamp, "
        f"{COPIES} font files copied in")
    watches, memory = watch_figures(pid)
    streaming = stream_cpu(port, key, pid, seconds)
    polling = measure_polling(port, key, pid, seconds)
    latencies = copy_latencies(port, key, os.path.realpath(library), COPIES)
    return {
        "watches": watches,
        "watch_memory": memory,
        "streaming": Figure(f"processor time, one /font/events stream open {seconds} s, nothing changing",
                            "% of one", [streaming], 100, 3),
        "polling": polling,
        "copy_event": Figure("a font file copied in to its event", "ms", latencies, 1e3, 0),
        "copy_event_max": max(latencies),
        "copy_event_median": statistics.median(latencies),
    }
