"""The service, the browser client and the Python tooling each keep the wire's
facts in their own language (service/include/service/settings.hpp,
client/fontbridge.js, scripts/fontbridge_wire.py): these tests hold them to
one another, and the Python signing to the running service."""
import http.client
import json
import os
import re
import secrets
import subprocess
import time
import urllib.parse

import pytest

from conftest import SOURCE, VERSION_BODY, wire

SETTINGS = SOURCE / "service" / "include" / "service" / "settings.hpp"
CLIENT = SOURCE / "client" / "fontbridge.js"
SIGNED_URL = SOURCE / "scripts" / "signed-url"


def node(script, *args):
    done = subprocess.run(["node", "--input-type=module", "-e", script, *map(str, args)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def cxx_constant(pattern):
    found = re.search(pattern, SETTINGS.read_text())
    assert found, f"{pattern} not found in {SETTINGS}"
    return found.group(1)


def test_the_service_and_the_client_have_the_python_ports_and_host():
    assert tuple(int(p) for p in cxx_constant(r"portList\[\]\s*=\s*\{([^}]*)\}").split(",")) == wire.PORTS
    client_ports = node("const m = await import(process.argv[1]); console.log(JSON.stringify(m.Ports));",
                        CLIENT.as_uri())
    assert tuple(json.loads(client_ports)) == wire.PORTS
    assert cxx_constant(r'\bip\s*=\s*"([^"]*)"') == wire.HOST
    assert re.search(r"const Host = '([^']*)'", CLIENT.read_text()).group(1) == wire.HOST


# The client signs with WebCrypto, under node here, with its clock and its
# random bytes fixed, and asks the routes of each case on a fetch that only
# records what it is given.
CLIENT_SIGNING = """
const [client, key, t, r] = process.argv.slice(1);
const { FontBridge } = await import(client);
const random = Buffer.from(r, 'hex');
Object.defineProperty(globalThis.crypto, 'getRandomValues',
  { value: (bytes) => { bytes.set(random.subarray(0, bytes.length)); return bytes; } });
Date.now = () => Number(t) * 1000;
const urls = [];
globalThis.fetch = async (url) => {
  urls.push(String(url));
  return new Response(new URL(url).pathname === '/font/version' ? '"v0.0.0"' : '');
};
const bridge = new FontBridge({ key, ports: [1] });
await bridge.connect();
await bridge.file('A.ttf');
console.log(JSON.stringify(urls));
"""

# Values obtained with
#   printf '%s' "$path$t$r" | openssl dgst -sha256 -mac HMAC -macopt hexkey:$key
SIGNING_CASES = [
    ("000102030405060708090a0b0c0d0e0f", "/font/version", 1700000000, "0123456789abcdef0123456789abcdef",
     "6be3e661be7f17fb173ac5e29fc3c8675b5092f6ea2ae5bd45d7f4902d4a9c4c"),
    ("ffeeddccbbaa99887766554433221100", "/font/file", 1767225600, "00000000000000000000000000000000",
     "4c14ad23a38c3ee8e4fc67fb4f5cce0e374b7ae5daa5fa8e696f90bd56f06703"),
]


@pytest.mark.parametrize("key,path,t,r,s", SIGNING_CASES, ids=[c[1] for c in SIGNING_CASES])
def test_python_and_the_client_sign_alike(key, path, t, r, s):
    assert wire.sign(bytes.fromhex(key), path, t, r) == {"t": str(t), "r": r, "s": s}
    urls = [urllib.parse.urlsplit(u) for u in json.loads(node(CLIENT_SIGNING, CLIENT.as_uri(), key, t, r))]
    signed = [dict(urllib.parse.parse_qsl(u.query)) for u in urls if u.path == path]
    assert signed, urls
    assert {name: signed[0][name] for name in "trs"} == {"t": str(t), "r": r, "s": s}


def get(port, target):
    """Status and body, blanks around the body dropped (refusals end in a
    newline)."""
    conn = http.client.HTTPConnection(wire.HOST, port, timeout=10)
    try:
        conn.request("GET", target)
        reply = conn.getresponse()
        return reply.status, reply.read().strip()
    finally:
        conn.close()


def test_the_service_accepts_what_python_signs_and_nothing_else(service):
    def signed(key=service.key, signed_for="/font/version", t=None):
        return "/font/version?" + urllib.parse.urlencode(wire.sign(key, signed_for, t))

    cases = [
        ("signed by the module", wire.signed_target(service.key, "/font/version"), 200, VERSION_BODY),
        ("another key", signed(key=secrets.token_bytes(16)), 500, b"sign wrong"),
        ("signed for another route", signed(signed_for="/font/list"), 500, b"sign wrong"),
        ("an hour old", signed(t=int(time.time()) - 3600), 500, b"time wrong"),
    ]
    for name, target, status, body in cases:
        assert get(service.port, target) == (status, body), name


def signed_url(service, *args):
    """scripts/signed-url's output for args, run as a person behind a proxy
    would: the service on 127.0.0.1 is reached directly all the same."""
    env = {name: value for name, value in os.environ.items() if name.lower() != "no_proxy"}
    env.update({name: "http://127.0.0.1:9" for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY")})
    env["FONTBRIDGE_KEY_FILE"] = str(service.bundle / "Contents" / "Resources" / "signing.key")
    done = subprocess.run([str(SIGNED_URL), *args], env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    return urllib.parse.urlsplit(done.stdout.strip())


def test_signed_url_prints_urls_the_service_answers(service):
    url = signed_url(service, "/font/version")
    assert (url.scheme, url.hostname, url.port, url.path) == ("http", wire.HOST, service.port, "/font/version")
    assert get(service.port, url.path + "?" + url.query) == (200, VERSION_BODY)

    url = signed_url(service, "/font/file", "fn=Some Font.ttf")
    query = urllib.parse.parse_qsl(url.query)
    assert [name for name, _ in query] == ["t", "r", "s", "fn"]
    params = dict(query)
    assert params["fn"] == "Some Font.ttf"
    assert wire.sign(service.key, "/font/file", params["t"], params["r"])["s"] == params["s"]
