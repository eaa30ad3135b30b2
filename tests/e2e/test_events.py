"""The stream of change events over real sockets: "/font/events" sends the
stamp at once and again after each change to the font directories, holds
at most 64 streams, gives a vanished peer's place back, and refuses as
every signed route does, readably from any origin."""
import http.client
import json
import re
import shutil
import socket
import struct
import time

import pytest

from conftest import start_service, wire
from test_frame import cross_origin
from test_pair import APP, EVIL, grant
from test_stamp import CROSS_ORIGIN, copy, stamp

MAX_STREAMS = 64
# A reply or an event that takes longer than this is a failure, not a wait.
DEADLINE = 15.0


class EventStream:
    """One open "/font/events", read event by event."""

    def __init__(self, service, key=None, headers=None, method="GET"):
        self.conn = http.client.HTTPConnection(wire.HOST, service.port, timeout=DEADLINE)
        self.conn.request(method, wire.signed_target(key or service.key, "/font/events"), headers=headers or {})
        self.reply = self.conn.getresponse()
        self.headers = {name.lower(): value for name, value in self.reply.getheaders()}

    @property
    def status(self):
        return self.reply.status

    def block(self):
        """The lines of the next event or comment, up to its blank line."""
        lines = []
        while True:
            line = self.reply.readline()
            if not line:
                raise EOFError("the stream ended")
            if line == b"\n":
                if lines:
                    return lines
                continue
            lines.append(line)

    def next_stamp(self):
        """The stamp of the next event, past any comment line."""
        while True:
            lines = self.block()
            if lines[0].startswith(b":"):
                continue
            assert lines[0] == b"event: stamp\n", lines
            assert len(lines) == 2 and lines[1].startswith(b"data: "), lines
            value = json.loads(lines[1][len(b"data: "):])
            assert re.fullmatch(r"[0-9a-f]{32}", value), value
            return value

    def close(self, reset=False):
        if reset and self.conn.sock is not None:
            self.conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.conn.close()


def refused(service, key=None, headers=None):
    """A "/font/events" that is refused: its status, headers and body."""
    stream = EventStream(service, key, headers)
    try:
        return stream.status, stream.headers, stream.reply.read()
    finally:
        stream.close()


def test_the_first_event_is_the_stamp_at_once(service, font_dirs, fixtures):
    copy(fixtures, font_dirs.user, "FixtureSans-Regular.ttf")
    expected = stamp(service)
    stream = EventStream(service)
    try:
        assert stream.status == 200
        assert stream.headers["content-type"] == "text/event-stream"
        assert stream.headers["cache-control"] == "no-store"
        assert stream.headers["x-accel-buffering"] == "no"
        assert stream.headers["transfer-encoding"] == "chunked"
        assert "content-length" not in stream.headers
        assert cross_origin(stream.headers) == CROSS_ORIGIN
        assert stream.next_stamp() == expected
    finally:
        stream.close()


def make_tree(d, f):
    (d.library / "new" / "deep").mkdir(parents=True)
    copy(f, d.library / "new" / "deep", "Trio.ttc")


CHANGES = [
    ("a font added", lambda d, f: copy(f, d.user, "FixtureSans-Bold.ttf")),
    ("a font removed", lambda d, f: (d.user / "FixtureSans-Bold.ttf").unlink()),
    ("a font renamed", lambda d, f: (d.user / "FixtureSans-Regular.ttf").rename(d.user / "Renamed.ttf")),
    ("a directory with fonts made", make_tree),
    ("a font added in the new directory", lambda d, f: copy(f, d.library / "new", "FixtureSans-Bold.ttf")),
    ("a directory removed", lambda d, f: shutil.rmtree(d.library / "new")),
    ("a font directory removed", lambda d, f: shutil.rmtree(d.system)),
    ("a font directory made again, with a font", lambda d, f: d.system.mkdir() or copy(
        f, d.system, "FixtureSans-Regular.ttf")),
]


def test_each_change_brings_an_event_with_the_new_stamp(service, font_dirs, fixtures):
    copy(fixtures, font_dirs.user, "FixtureSans-Regular.ttf")
    copy(fixtures, font_dirs.system, "Widths.ttc")
    stream = EventStream(service)
    try:
        last = stream.next_stamp()
        assert last == stamp(service)
        for name, change in CHANGES:
            change(font_dirs, fixtures)
            now = stamp(service)
            assert now != last, name
            # A change made of several steps may bring an event for each:
            # they end at the stamp now, and no two in a row are the same.
            while last != now:
                got = stream.next_stamp()
                assert got != last, name
                last = got
    finally:
        stream.close()


def open_streams(service, count):
    streams = []
    for _ in range(count):
        streams.append(EventStream(service))
        assert streams[-1].status == 200
        streams[-1].next_stamp()
    return streams


def open_when_a_place_is_free(service):
    """A stream opened as soon as the service has a place for it."""
    end = time.monotonic() + DEADLINE
    while True:
        stream = EventStream(service)
        if stream.status == 200:
            return stream
        stream.reply.read()
        stream.close()
        assert time.monotonic() < end, "no place came free for a stream"
        time.sleep(0.05)


@pytest.mark.parametrize("reset", [False, True], ids=["closed", "reset"])
def test_at_most_64_streams_and_a_vanished_peer_gives_its_place_back(tmp_path, fixtures, reset):
    service = start_service(tmp_path)
    streams = []
    try:
        streams = open_streams(service, MAX_STREAMS)
        status, headers, body = refused(service)
        assert (status, body) == (500, b"too many event streams are open: at most 64\n")
        assert headers["content-type"] == "text/plain; charset=utf-8"
        assert cross_origin(headers) == CROSS_ORIGIN
        # Requests still have their connections.
        assert service.get("/font/stamp").status == 200

        streams.pop(0).close(reset=reset)
        streams.append(open_when_a_place_is_free(service))
        assert refused(service)[0] == 500
    finally:
        for s in streams:
            s.close()
        service.stop()


def test_a_paired_key_opens_a_stream_under_its_origin_only(tmp_path):
    service = start_service(tmp_path)
    try:
        key = grant(service)
        stream = EventStream(service, key, {"Origin": APP})
        try:
            assert stream.status == 200
            assert stream.next_stamp() == stamp(service)
        finally:
            stream.close()
        for origin in (EVIL, None):
            status, headers, body = refused(service, key, {"Origin": origin} if origin else {})
            assert (status, body) == (500, b"sign wrong\n"), origin
            assert cross_origin(headers) == CROSS_ORIGIN
    finally:
        service.stop()


def test_refusals_are_readable_from_any_origin(service):
    conn = http.client.HTTPConnection(wire.HOST, service.port, timeout=DEADLINE)
    try:
        conn.request("GET", "/font/events", headers={"Origin": EVIL})
        reply = conn.getresponse()
        headers = {name.lower(): value for name, value in reply.getheaders()}
        assert (reply.status, reply.read()) == (500, b"time wrong\n")
        assert cross_origin(headers) == CROSS_ORIGIN
    finally:
        conn.close()


def test_a_head_request_gets_the_head_alone(service):
    stream = EventStream(service, method="HEAD")
    try:
        assert stream.status == 200
        assert stream.headers["content-type"] == "text/event-stream"
        assert stream.reply.read() == b""
        # The connection carries the next request.
        stream.conn.request("GET", wire.signed_target(service.key, "/font/stamp"))
        assert stream.conn.getresponse().status == 200
    finally:
        stream.close()
