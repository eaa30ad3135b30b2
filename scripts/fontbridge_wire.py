"""What the project's Python tooling (scripts, tests, bench) knows of the
service's wire: its ports, how a request is signed, how a client finds the
service. The C++ service and the JavaScript client keep their own copies;
tests/e2e/test_agreement.py checks that the three agree."""
import hashlib
import hmac
import http.client
import json
import secrets
import time
import urllib.parse

# The service binds the first of these it can, in this order.
PORTS = (31248, 32496, 34992, 39984, 49968)
HOST = "127.0.0.1"


def sign(key: bytes, path: str, t=None, r=None) -> dict:
    """The signature parameters of a request for path: t, r and s."""
    t = str(int(time.time())) if t is None else str(t)
    r = secrets.token_hex(8) if r is None else str(r)
    s = hmac.new(key, (path + t + r).encode(), hashlib.sha256).hexdigest()
    return {"t": t, "r": r, "s": s}


def signed_query(key: bytes, path: str, extra=()) -> str:
    """The query of a signed request for path, with extra pairs after the
    signature."""
    return urllib.parse.urlencode(list(sign(key, path).items()) + list(extra))


def signed_target(key: bytes, path: str, extra=()) -> str:
    return path + "?" + signed_query(key, path, extra)


def read_key(key_file) -> bytes:
    """The 16-byte key of a key file (32 hexadecimal digits). Raises
    OSError or ValueError."""
    with open(key_file) as f:
        key = bytes.fromhex(f.read().strip())
    if len(key) != 16:
        raise ValueError(f"{key_file}: not 32 hexadecimal digits")
    return key


def probe(key: bytes, ports=PORTS, timeout=2.0):
    """The first port whose service answers a signed "/font/version" with
    200, or None. It talks to 127.0.0.1 directly, whatever proxy the
    environment names."""
    for port in ports:
        conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
        try:
            conn.request("GET", signed_target(key, "/font/version"))
            if conn.getresponse().status == 200:
                return port
        except (OSError, http.client.HTTPException):
            continue
        finally:
            conn.close()
    return None


def signed_get(key: bytes, port: int, path: str, timeout=5.0):
    """The status and body of the service on port's answer to a signed GET
    of path. Raises OSError or http.client.HTTPException."""
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        conn.request("GET", signed_target(key, path))
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def fetch_json(key: bytes, port: int, path: str, timeout=5.0):
    """The JSON of a signed GET of path that the service answers with 200.
    Raises OSError, http.client.HTTPException, or ValueError for any other
    answer."""
    status, body = signed_get(key, port, path, timeout)
    if status != 200:
        raise ValueError(f"{path}: {status} {body[:200]!r}")
    return json.loads(body)
