"""Malformed and hostile requests over raw sockets. Each gets its status or
a closed connection, and a correctly signed request pipelined behind a
refused one is never answered."""
import socket
import threading
import time

import pytest

from conftest import VERSION_BODY, pick

CRLF = b"\r\n"


def parse_replies(raw):
    """The responses in raw, in order, as (status, headers, body): framed by
    Content-Length, by chunks, or by the end of the connection."""
    replies = []
    while raw:
        head, sep, rest = raw.partition(b"\r\n\r\n")
        assert sep, f"incomplete head: {raw[:200]!r}"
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


# (name, request bytes with {version} for the signed target, statuses the
# request may get; None stands for a connection closed without a reply).
REFUSED = [
    ("no host", b"GET {version} HTTP/1.1\r\n\r\n", {400}),
    ("two hosts", b"GET {version} HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}),
    ("length and chunked",
     b"POST {version} HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     {400}),
    ("length and chunked, smuggling",
     b"POST /font/nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
     b"5c\r\nGET {version} HTTP/1.1\r\nHost: x\r\n\r\n0\r\n\r\n", {400}),
    ("unsupported encoding", b"POST {version} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", {501}),
    ("chunked not last", b"POST {version} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", {501}),
    ("two lengths", b"POST {version} HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     {400}),
    # The request line's parser reads what follows the target as the
    # version, so these two are refused as of an unknown protocol.
    ("bare line feeds", b"GET {version} HTTP/1.1\nHost: x\n\n", {400, 505, None}),
    ("bare line feed in a header", b"GET {version} HTTP/1.1\r\nHost: x\nX-A: b\r\n\r\n", {400, None}),
    ("folded header line", b"GET {version} HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\n\r\n", {200, 400, None}),
    ("malformed escape in the path", b"GET /font/%zz HTTP/1.1\r\nHost: x\r\n\r\n", {400}),
    ("space in the target", b"GET /font/ver sion HTTP/1.1\r\nHost: x\r\n\r\n", {400, 505, None}),
    ("unknown protocol", b"GET {version} HTTP/2.0\r\nHost: x\r\n\r\n", {400, 505, None}),
    ("header without colon", b"GET {version} HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", {400, None}),
    ("NUL in a header", b"GET {version} HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n", {400, None}),
    ("bad chunk size", b"POST {version} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {400, None}),
]


@pytest.mark.parametrize("name, request_bytes, allowed", REFUSED, ids=[c[0] for c in REFUSED])
def test_bad_request_is_refused_and_nothing_behind_it_is_answered(service, name, request_bytes, allowed, figures):
    target = service.url("/font/version").encode()
    raw = exchange(service.port, request_bytes.replace(b"{version}", target) + sound_request(service))
    replies = parse_replies(raw) if raw else []
    statuses = [status for status, _, _ in replies]
    first = statuses[0] if statuses else None
    figures.update(statuses=statuses or "closed")
    assert first in allowed, (statuses, raw[:300])
    if first is None or first >= 400:
        # The connection ends with the refusal: the signed request behind it
        # is never read as a request of its own.
        assert len(replies) <= 1, (statuses, raw[:600])
        assert VERSION_BODY not in raw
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
    served meanwhile, and it is answered once complete."""
    request = b"GET /font/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    # One byte a second; the short run sends the first bytes so and the rest
    # fifty times faster.
    slow = pick(4, len(request))
    served_meanwhile = []
    with socket.create_connection(("127.0.0.1", service.port), timeout=30) as sock:
        for i, byte in enumerate(request):
            sock.sendall(bytes([byte]))
            if i == 1:
                other = threading.Thread(target=lambda: served_meanwhile.append(service.get("/font/version").status))
                other.start()
            time.sleep(1.0 if i < slow else 0.02)
        other.join()
        raw = b""
        while chunk := sock.recv(65536):
            raw += chunk
    (status, _, body), = parse_replies(raw)
    assert (status, body) == (404, b"404 page not found\n")
    assert served_meanwhile == [200]
    figures.update(bytes=len(request), at_one_per_second=slow)
