"""The service frame over real sockets: start-up and ports, the signature,
the reply conventions and the HTTP layer's own replies."""
import shutil
import socket
import time

import pytest

from conftest import VERSION_BODY, launch, make_bundle

CROSS_ORIGIN = {
    "access-control-allow-origin": "*",
    "access-control-allow-headers": "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token",
    "access-control-allow-credentials": "true",
    "access-control-allow-methods": "GET, OPTIONS",
}


def split_reply(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def test_signed_version(service):
    for method in ("GET", "OPTIONS", "POST"):
        reply = service.get("/font/version", method=method)
        assert reply.status == 200, method
        assert reply.body == VERSION_BODY
        assert reply.headers["content-type"] == "application/json;charset=UTF-8"
        for name, value in CROSS_ORIGIN.items():
            assert reply.headers[name] == value
        assert "date" in reply.headers


@pytest.mark.parametrize("query, text", [
    ("stale", b"time wrong\n"),
    ("no-r", b"rand wrong\n"),
    ("bad-s", b"sign wrong\n"),
    ("unsigned", b"time wrong\n"),
])
def test_refused_requests_get_plain_errors(service, query, text):
    path = "/font/version"
    if query == "stale":
        params, signed = service.sign(path, t=int(time.time()) - 20), False
    elif query == "no-r":
        params, signed = {"t": str(int(time.time()))}, False
    elif query == "bad-s":
        params = service.sign(path)
        params["s"] = params["s"].upper()
        signed = False
    else:
        params, signed = None, False
    reply = service.get(path, params, signed=signed)
    assert reply.status == 500
    assert reply.body == text
    assert reply.headers["content-type"] == "text/plain; charset=utf-8"
    assert reply.headers["x-content-type-options"] == "nosniff"
    assert cross_origin(reply.headers) == CROSS_ORIGIN


def cross_origin(headers):
    """The cross-origin headers among headers, as a page's browser reads them."""
    return {name: headers[name] for name in CROSS_ORIGIN if name in headers}


def reply_fields(raw):
    """The status line, the header fields in order (lower-case names) and the body of one reply."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = [(name.strip().lower(), value.strip()) for name, _, value in (line.partition(":") for line in lines[1:])]
    return lines[0], fields, body


CLOSE = "Connection: close\r\n"
PLAIN = ("content-type", "text/plain; charset=utf-8")
NOSNIFF = ("x-content-type-options", "nosniff")
LENGTH = ("content-length", None)  # the body's

# Every reply that is not a success, from the HTTP layer and from a route:
# the request, its status line, the fields beside the cross-origin ones and
# Date, in order, and the body. A page reads them all.
REFUSALS = [
    ("unrouted path", "GET /font/nothing HTTP/1.1\r\nHost: x\r\n" + CLOSE, "HTTP/1.1 404 Not Found",
     [PLAIN, NOSNIFF, LENGTH, ("connection", "close")], b"404 page not found\n"),
    ("unclean path", "GET /font//version?x=1 HTTP/1.1\r\nHost: x\r\n" + CLOSE, "HTTP/1.1 301 Moved Permanently",
     [("location", "/font/version?x=1"), ("content-type", "text/html; charset=utf-8"), LENGTH,
      ("connection", "close")], b'<a href="/font/version?x=1">Moved Permanently</a>.\n\n'),
    ("unclean path, HEAD", "HEAD /font/../font/list HTTP/1.0\r\n", "HTTP/1.0 301 Moved Permanently",
     [("location", "/font/list"), ("content-type", "text/html; charset=utf-8")], b""),
    ("asterisk but for OPTIONS", "GET * HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 400 Bad Request",
     [("connection", "close"), LENGTH], b""),
    ("without Host", "GET /font/version HTTP/1.1\r\n", "HTTP/1.1 400 Bad Request",
     [PLAIN, LENGTH, ("connection", "close")], b"400 Bad Request: missing required Host header"),
    ("malformed request line", "GARBAGE\r\n", "HTTP/1.1 400 Bad Request",
     [PLAIN, LENGTH, ("connection", "close")], b"400 Bad Request"),
    ("head not whole in time", "GET /font/version HTTP/1.1\r\nHost: x", "HTTP/1.1 408 Request Timeout",
     [PLAIN, LENGTH, ("connection", "close")], b"408 Request Timeout"),
    ("unknown expectation", "GET /font/version HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n",
     "HTTP/1.1 417 Expectation Failed", [PLAIN, LENGTH, ("connection", "close")],
     b"417 Expectation Failed"),
    ("head over its limit", "GET /font/version HTTP/1.1\r\nHost: x\r\nX-Filler: " + "a" * (1024 * 1024 + 8192) + "\r\n",
     "HTTP/1.1 431 Request Header Fields Too Large",
     [PLAIN, LENGTH, ("connection", "close")], b"431 Request Header Fields Too Large"),
    ("unknown transfer coding", "POST /font/version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n",
     "HTTP/1.1 501 Not Implemented", [PLAIN, LENGTH, ("connection", "close")],
     b"501 Not Implemented: unsupported transfer encoding"),
    ("other version", "GET /font/version HTTP/1.2\r\nHost: x\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
     [PLAIN, LENGTH, ("connection", "close")],
     b"505 HTTP Version Not Supported: unsupported protocol version"),
    ("a route's refusal", "GET /font/version HTTP/1.1\r\nHost: x\r\n" + CLOSE, "HTTP/1.1 500 Internal Server Error",
     [PLAIN, NOSNIFF, LENGTH, ("connection", "close")], b"time wrong\n"),
    ("a route's failed lookup", "GET {file} HTTP/1.1\r\nHost: x\r\n" + CLOSE, "HTTP/1.1 500 Internal Server Error",
     [PLAIN, NOSNIFF, LENGTH, ("connection", "close")],
     b"cannot find font 'Missing.ttf' in user or system directories\n"),
]


@pytest.mark.parametrize("request_text, status, fields, body", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_every_refusal_is_readable_by_a_page(service, request_text, status, fields, body):
    request = request_text.format(file=service.url("/font/file", {"fn": "Missing.ttf"}))
    # A head that never ends waits for the service's head time limit.
    if not request.endswith("\r\n"):
        raw = service.raw(request.encode(), timeout=30)
    else:
        raw = service.raw((request + "\r\n").encode())
    got_status, got_fields, got_body = reply_fields(raw)
    assert got_status == status
    assert got_body == body
    assert [f for f in got_fields if f[0] in CROSS_ORIGIN] == list(CROSS_ORIGIN.items())
    fields = [(name, str(len(body))) if (name, value) == LENGTH else (name, value) for name, value in fields]
    assert [f for f in got_fields if f[0] not in CROSS_ORIGIN and f[0] != "date"] == fields
    assert len([f for f in got_fields if f[0] == "date"]) == 1


def test_plus_in_r_is_signed_as_a_blank(service):
    params = service.sign("/font/version", r="a b")
    query = f"t={params['t']}&r=a+b&s={params['s']}"
    status, _, body = split_reply(service.raw(
        f"GET /font/version?{query} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()))
    assert " 200 " in status and body == VERSION_BODY


@pytest.mark.parametrize("path", ["/font/list/", "/font/lists", "/", "/debug/pprof/", "/debug/pprof/cmdline"])
def test_unrouted_paths(service, path):
    reply = service.get(path)
    assert reply.status == 404
    assert reply.body == b"404 page not found\n"
    assert reply.headers["content-type"] == "text/plain; charset=utf-8"
    assert reply.headers["x-content-type-options"] == "nosniff"


def test_unclean_path_redirects_with_query(service):
    reply = service.get("/font//version", params={"x": "1"}, signed=False)
    assert reply.status == 301
    assert reply.headers["location"] == "/font/version?x=1"
    # The redirect target is signed over the clean path and then accepted.
    params = service.sign("/font/version")
    query = "&".join(f"{k}={v}" for k, v in params.items())
    status, headers, _ = split_reply(service.raw(
        f"GET /font/./x/../version?{query} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()))
    assert " 301 " in status and headers["location"] == "/font/version?" + query


def test_asterisk_target(service):
    status, headers, body = split_reply(service.raw(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
    assert " 200 " in status and body == b""
    status, _, _ = split_reply(service.raw(b"GET * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
    assert " 400 " in status


def test_oversized_header_block(service):
    filler = b"X-Filler: " + b"a" * (1024 * 1024 + 8192) + b"\r\n"
    status, _, _ = split_reply(service.raw(b"GET /font/version HTTP/1.1\r\nHost: x\r\n" + filler + b"\r\n"))
    assert " 431 " in status


def test_keep_alive_and_pipelining(service):
    one = service.url("/font/version")
    two = service.url("/font/nothing")
    requests = (f"GET {one} HTTP/1.1\r\nHost: x\r\n\r\n"
                f"GET {two} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").encode()
    raw = service.raw(requests)
    assert raw.count(b"HTTP/1.1 200") == 1 and raw.count(b"HTTP/1.1 404") == 1
    assert raw.index(b"HTTP/1.1 200") < raw.index(b"HTTP/1.1 404")


@pytest.mark.parametrize("version, keep_alive, stays_open", [
    ("1.1", "", True),
    ("1.1", "Connection: close\r\n", False),
    ("1.0", "", False),
    ("1.0", "Connection: keep-alive\r\n", True),
])
def test_connection_persistence(service, version, keep_alive, stays_open):
    request = f"GET {service.url('/font/version')} HTTP/{version}\r\nHost: x\r\n{keep_alive}\r\n".encode()
    with socket.create_connection(("127.0.0.1", service.port), timeout=5) as sock:
        sock.sendall(request)
        data = b""
        while VERSION_BODY not in data:
            chunk = sock.recv(65536)
            assert chunk, "closed before the reply was complete"
            data += chunk
        sock.settimeout(1.0)
        try:
            closed = sock.recv(1) == b""
        except socket.timeout:
            closed = False
        assert closed == (not stays_open)


@pytest.mark.parametrize("content, fault", [
    (None, "No such file"),
    ("0123456789abcdef0123456789abcdeX\n", "hexadecimal"),
    ("0123456789abcdef\n", "hexadecimal"),
])
def test_bad_key_ends_before_binding(tmp_path, content, fault):
    bundle = make_bundle(tmp_path, None)
    keyfile = bundle / "Contents" / "Resources" / "signing.key"
    if content is not None:
        keyfile.write_text(content)
    proc = launch(bundle, tmp_path / "stderr.txt")
    out, _ = proc.communicate(timeout=10)
    err = (tmp_path / "stderr.txt").read_text()
    assert proc.returncode == 78
    assert out == b""
    assert err.count("\n") == 1 and fault in err
    assert str(keyfile.resolve()) in err or str(keyfile) in err
    if content:
        assert "0123456789abcdef" not in err


def test_framing_by_length_chunks_or_close(service, font_dirs, fixtures):
    for f in fixtures.glob("*.tt?"):
        shutil.copyfile(f, font_dirs.user / f.name)
    for version, path, framing in [("1.1", "/font/version", "length"), ("1.0", "/font/version", "length"),
                                   ("1.1", "/font/list", "chunked"), ("1.0", "/font/list", "close")]:
        status, headers, body = split_reply(service.raw(
            f"GET {service.url(path)} HTTP/{version}\r\nHost: x\r\nConnection: close\r\n\r\n".encode()))
        assert " 200 " in status, (version, path)
        if framing == "length":
            assert headers["content-length"] == str(len(body)) and "transfer-encoding" not in headers
        elif framing == "chunked":
            assert headers["transfer-encoding"] == "chunked" and "content-length" not in headers
            assert body.endswith(b"\r\n0\r\n\r\n")
        else:
            assert "transfer-encoding" not in headers and "content-length" not in headers
            assert body.startswith(b"[{") and body.endswith(b"}]") and len(body) > 2048
