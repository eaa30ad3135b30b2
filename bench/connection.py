"""The bench's HTTP client: kept-alive connections that cost as little as
they can beside the server they time."""
import socket
import sys
import time

import fontbridge_wire as wire


class Connection:
    """A kept-alive HTTP/1.1 connection that reads replies framed by length
    or by chunks through one buffered reader, into reused buffers, so that
    the client costs as little as it can beside the server it times."""

    def __init__(self, port, timeout=120):
        self.sock = socket.create_connection((wire.HOST, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = self.sock.makefile("rb", buffering=1 << 16)
        self.scratch = memoryview(bytearray(256 << 10))

    def close(self):
        self.reader.close()
        self.sock.close()

    def _line(self):
        line = self.reader.readline(65537)
        if not line.endswith(b"\r\n"):
            raise ConnectionError("reply cut short or malformed")
        return line[:-2]

    def _read(self, length, keep):
        """Reads length body bytes; returns them when keep, else discards."""
        if keep:
            body = self.reader.read(length)
            if len(body) != length:
                raise ConnectionError("reply cut short")
            return body
        while length:
            n = self.reader.readinto(self.scratch[:min(len(self.scratch), length)])
            if not n:
                raise ConnectionError("reply cut short")
            length -= n
        return None

    def get(self, target, keep=True):
        """Returns (status, headers, body or None, body length, chunks)."""
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {wire.HOST}\r\n\r\n".encode())
        status = int(self._line().split()[1])
        headers = {}
        while line := self._line():
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        if "content-length" in headers:
            length = int(headers["content-length"])
            return status, headers, self._read(length, keep), length, 0
        if headers.get("transfer-encoding", "").lower() == "chunked":
            parts, total, chunks = [], 0, 0
            while size := int(self._line().split(b";")[0], 16):
                part = self._read(size, keep)
                if keep:
                    parts.append(part)
                total += size
                chunks += 1
                if self._line():
                    raise ConnectionError("malformed chunk")
            while self._line():
                pass
            return status, headers, b"".join(parts) if keep else None, total, chunks
        raise ConnectionError("reply framed by closing the connection; cannot keep it alive")


def timed_get(conn, target, keep=True):
    """(seconds, body or None, body length) of one request that must answer
    200; the bench ends on any other status."""
    start = time.perf_counter()
    status, headers, body, length, _ = conn.get(target, keep)
    took = time.perf_counter() - start
    if status != 200:
        sys.exit(f"bench: {target.split('?')[0]} answered {status}: {body[:200] if body else ''}")
    return took, body, length


def answers(port, key, route):
    """Whether route answers 200 to a signed request."""
    conn = Connection(port)
    try:
        return conn.get(wire.signed_target(key, route), keep=False)[0] == 200
    finally:
        conn.close()
