"""Malformed and hostile requests over raw sockets. Each gets its status or
a closed connection, and a correctly signed request pipelined behind a
refused one is never answered."""
import re
import shutil
import socket
import threading
import time

import pytest

from conftest import HEAD_LIMIT, VERSION_BODY

CRLF = b"\r\n"


def parse_replies(raw):
    """The responses in raw, in order, as (status, headers, body): framed by
    Content-Length, by chunks, or by the end of the connection."""
    replies = []
    while raw:
        head, sep, rest = raw.partition(b"\r\n\r\n")
        assert sep, f"incomplete head: {raw[:200]!r}"
        # No header line holds a control byte.
        assert not any(re.search(rb"[\x00-\x1f\x7f]", line) for line in head.split(b"\r\n")), head
        lines = head.decode("latin-1").split("\r\n")
        assert lines[0].startswith("HTTP/1."), lines[0]
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            key, _, value = line.partition(":")
            headers[key.strip().lower()] = value.strip()
        if "content-length" in headers:
            size = int(headers["content-length"])
            assert len(rest) >= size, f"body cut short: {len(rest)} of {size}"
            body, raw = rest[:size], rest[size:]
        elif headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size_line, _, rest = rest.partition(b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    raw = rest[2:]
                    break
                body, rest = body + rest[:size], rest[size + 2:]
        else:
            body, raw = rest, b""
        replies.append((status, headers, body))
    return replies


def exchange(port, data, timeout=15):
    """Sends data and reads until the service closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def sound_request(service):
    """A correctly signed request that closes the connection once answered."""
    return (f"GET {service.url('/font/version')} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").encode()


def row(name, request_bytes, allowed, closes=False):
    """A case: request bytes with {version} and {file} for signed targets,
    the statuses the request may get (None stands for a connection closed
    without a reply), and whether the connection must end after a reply that
    is not a refusal."""
    return pytest.param(request_bytes, allowed, closes, id=name)


REFUSED = [
    row("no host", b"GET {version} HTTP/1.1\r\n\r\n", {400}),
    row("two hosts", b"GET {version} HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}),
    row("host with a blank and a slash", b"GET {version} HTTP/1.1\r\nHost: a b/c\r\n\r\n", {400}),
    row("host with a user", b"GET {version} HTTP/1.1\r\nHost: user@x\r\n\r\n", {400}),
    row("host with a port not a number", b"GET {version} HTTP/1.1\r\nHost: x:80a\r\n\r\n", {400}),
    row("host literal not closed", b"GET {version} HTTP/1.1\r\nHost: [::1\r\n\r\n", {400}),
    row("host literal and port", b"GET {version} HTTP/1.1\r\nHost: [::1]:31248\r\n\r\n", {200}),
    row("length and chunked",
        b"POST {version} HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        {400}),
    row("length and chunked, smuggling",
        b"POST /font/nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
        b"5c\r\nGET {version} HTTP/1.1\r\nHost: x\r\n\r\n0\r\n\r\n", {400}),
    row("unsupported encoding", b"POST {version} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", {501}),
    row("chunked not last", b"POST {version} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", {501}),
    # RFC 9112 section 6.1: the framing of HTTP/1.0 with a transfer coding
    # is faulty, so nothing after it can be read as a request.
    row("HTTP/1.0 with a chunked body",
        b"POST {version} HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        {200}, closes=True),
    row("two lengths", b"POST {version} HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        {400}),
    # A line of the head ends in CRLF; a bare LF or CR is a malformed
    # request, not one of an unknown protocol.
    row("bare line feeds", b"GET {version} HTTP/1.1\nHost: x\n\n", {400}),
    row("bare line feed ending the request line", b"GET {version} HTTP/1.1\nHost: x\r\n\r\n", {400}),
    row("bare carriage return in the request line", b"GET {version} HTTP/1.1\rHost: x\r\n\r\n", {400}),
    row("bare line feed in a header", b"GET {version} HTTP/1.1\r\nHost: x\nX-A: b\r\n\r\n", {400, None}),
    row("folded header line", b"GET {version} HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\n\r\n", {200, 400, None}),
    row("malformed escape in the path", b"GET /font/%zz HTTP/1.1\r\nHost: x\r\n\r\n", {400}),
    row("space in the target", b"GET /font/ver sion HTTP/1.1\r\nHost: x\r\n\r\n", {400}),
    row("unknown protocol", b"GET {version} HTTP/2.0\r\nHost: x\r\n\r\n", {400, 505, None}),
    row("header without colon", b"GET {version} HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", {400, None}),
    row("NUL in a header", b"GET {version} HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n", {400, None}),
    row("bad chunk size", b"POST {version} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        {400, None}),
    # The name asked for goes back in the download's header, where every
    # control byte is written as a blank (checked by parse_replies).
    row("control bytes in a file name", b"GET {file}&fn=Tiny.ttf%00%01%1b%7f HTTP/1.1\r\nHost: x\r\n\r\n", {200}),
]


@pytest.mark.parametrize("request_bytes, allowed, closes", REFUSED)
def test_bad_request_is_refused_and_nothing_behind_it_is_answered(service, font_dirs, fixtures, request_bytes,
                                                                  allowed, closes, figures):
    shutil.copyfile(fixtures / "Tiny.ttf", font_dirs.user / "Tiny.ttf")
    filled = request_bytes.replace(b"{version}", service.url("/font/version").encode()) \
                          .replace(b"{file}", service.url("/font/file").encode())
    raw = exchange(service.port, filled + sound_request(service))
    replies = parse_replies(raw) if raw else []
    statuses = [status for status, _, _ in replies]
    first = statuses[0] if statuses else None
    figures.update(statuses=statuses or "closed")
    assert first in allowed, (statuses, raw[:300])
    if first is None or first >= 400 or closes:
        # The connection ends with the refusal: the signed request behind it
        # is never read as a request of its own.
        assert len(replies) <= 1, (statuses, raw[:600])
        assert raw.count(VERSION_BODY) == (1 if first == 200 else 0)
    else:
        assert [s for s, _, _ in replies] == [200, 200] and replies[1][2] == VERSION_BODY, statuses


def test_absolute_form_target_is_served_as_its_path(service):
    target = f"http://127.0.0.1:{service.port}{service.url('/font/version')}".encode()
    raw = exchange(service.port, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    (status, headers, body), = parse_replies(raw)
    assert (status, body) == (200, VERSION_BODY)


def test_two_mib_header_gets_431(service):
    filler = b"X-Filler: " + b"a" * (2 << 20) + CRLF
    with socket.create_connection(("127.0.0.1", service.port), timeout=30) as sock:
        sock.sendall(b"GET /font/version HTTP/1.1\r\nHost: x\r\n")
        try:
            sock.sendall(filler + CRLF + sound_request(service))
        except (BrokenPipeError, ConnectionResetError):
            pass  # the service stopped reading once it had refused
        raw = b""
        try:
            while chunk := sock.recv(65536):
                raw += chunk
        except ConnectionResetError:
            pass
    assert raw.startswith(b"HTTP/1.1 431 "), raw[:200]
    assert raw.count(b"HTTP/1.1 ") == 1 and VERSION_BODY not in raw


def test_header_sent_one_byte_at_a_time(service, figures):
    """A header trickling in holds only its own connection: others are
    served meanwhile, and it is answered once complete, within the head
    time limit (test_limits has the head that is not)."""
    request = b"GET /font/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    # Spread over half the head limit, the long run's as the short run's.
    pause = HEAD_LIMIT / 2 / len(request)
    served_meanwhile = []
    with socket.create_connection(("127.0.0.1", service.port), timeout=30) as sock:
        for i, byte in enumerate(request):
            sock.sendall(bytes([byte]))
            if i == 1:
                other = threading.Thread(target=lambda: served_meanwhile.append(service.get("/font/version").status))
                other.start()
            time.sleep(pause)
        other.join()
        raw = b""
        while chunk := sock.recv(65536):
            raw += chunk
    (status, _, body), = parse_replies(raw)
    assert (status, body) == (404, b"404 page not found\n")
    assert served_meanwhile == [200]
    figures.update(bytes=len(request), seconds=round(pause * len(request), 1))
