"""Pairing over real sockets: the service's own pages and their headers,
the posts only those pages can make, a paired site's key on the signed
routes, and the pairings file inside the fixture bundle."""
import http.client
import json
import os
import re
import stat
import subprocess
import sys
import urllib.parse
from pathlib import Path

import pytest

from conftest import VERSION_BODY, Response, launch, make_bundle, start_service, wire, Service

APP = "https://app.example"
EVIL = "https://evil.example"
OTHER_USER = b"this service runs for another user\n"
PAGE_ROUTES = ("/pair", "/pair/sites", "/pair/status")
FORM_ROUTES = ("/pair/grant", "/pair/deny", "/pair/remove")
POLICY = re.compile(r"default-src 'none'; script-src 'nonce-([0-9a-f]{32})'; style-src 'nonce-\1'; "
                    r"connect-src 'self'; form-action 'none'; base-uri 'none'; frame-ancestors 'none'")
PAGE_HEADERS = {
    "content-type": "text/html; charset=utf-8",
    "x-frame-options": "DENY",
    "cache-control": "no-store",
    "referrer-policy": "no-referrer",
    "x-content-type-options": "nosniff",
}
SIGNED_ROUTES = ("/font/version", "/font/list", "/font/faces", "/font/stamp")


def send(port, method, target, headers=None, body=None, host=None, conn=None):
    """One request; Host is 127.0.0.1:port unless given. On conn when given
    (kept open), else on a connection of its own."""
    own = conn is None
    conn = conn or http.client.HTTPConnection(wire.HOST, port, timeout=30)
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host or f"{wire.HOST}:{port}")
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        data = body.encode() if isinstance(body, str) else body
        if data is not None:
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        reply = conn.getresponse()
        merged = {}
        for name, value in reply.getheaders():
            name = name.lower()
            merged[name] = merged[name] + ", " + value if name in merged else value
        return Response(reply.status, merged, reply.read())
    finally:
        if own:
            conn.close()


def page_token(html):
    data = re.search(rb'<script type="application/json" id="page-data">(.*?)</script>', html, re.S)
    return json.loads(data.group(1))["token"]


def consent(svc, origin=APP):
    reply = send(svc.port, "GET", "/pair?origin=" + urllib.parse.quote(origin, safe=""))
    assert reply.status == 200, reply
    return page_token(reply.body)


def sites_token(svc):
    reply = send(svc.port, "GET", "/pair/sites")
    assert reply.status == 200, reply
    return page_token(reply.body)


def post(svc, route, origin, token, page_origin=None, fetch_site="same-origin", host=None):
    headers = {"Origin": page_origin or f"http://127.0.0.1:{svc.port}",
               "Content-Type": "application/x-www-form-urlencoded"}
    if fetch_site is not None:
        headers["Sec-Fetch-Site"] = fetch_site
    return send(svc.port, "POST", route, headers, urllib.parse.urlencode({"origin": origin, "token": token}),
                host=host)


def grant(svc, origin=APP):
    reply = post(svc, "/pair/grant", origin, consent(svc, origin))
    assert reply.status == 200, reply
    granted = json.loads(reply.body)
    assert set(granted) == {"Key", "Port", "Version"}
    assert re.fullmatch("[0-9a-f]{32}", granted["Key"])
    assert granted["Port"] == svc.port
    assert granted["Version"].encode() == VERSION_BODY.strip(b'"')
    return bytes.fromhex(granted["Key"])


def signed(svc, key, path, origin=None, conn=None):
    headers = {"Origin": origin} if origin is not None else {}
    return send(svc.port, "GET", wire.signed_target(key, path), headers, conn=conn)


def paired(svc, origin):
    reply = send(svc.port, "GET", "/pair/status", {"Origin": origin} if origin else {})
    assert reply.status == 200, reply
    assert reply.headers["access-control-allow-origin"] == "*"
    assert reply.headers["cache-control"] == "no-store"
    return json.loads(reply.body)["paired"]


def state_file(svc):
    return Path(svc.bundle) / "Contents" / "State" / "pairings"


@pytest.fixture
def fresh(tmp_path):
    """A service of its own, for a test that pairs."""
    svc = start_service(tmp_path)
    yield svc
    svc.stop()


def test_pages_over_a_socket_with_their_headers(service):
    nonces = set()
    for target, status in (("/pair?origin=" + urllib.parse.quote(APP, safe=""), 200), ("/pair/sites", 200),
                           ("/pair?origin=null", 400), ("/pair?origin=https%3A%2F%2Fapp.example%2F", 400)):
        reply = send(service.port, "GET", target)
        assert reply.status == status, (target, reply)
        for name, value in PAGE_HEADERS.items():
            assert reply.headers.get(name) == value, (target, name)
        assert "access-control-allow-origin" not in reply.headers
        policy = POLICY.fullmatch(reply.headers["content-security-policy"])
        assert policy, reply.headers["content-security-policy"]
        nonce = policy.group(1)
        assert f'<script nonce="{nonce}">'.encode() in reply.body
        nonces.add(nonce)
    assert len(nonces) == 4
    refused = send(service.port, "GET", "/pair?origin=null")
    assert b"cannot be paired" in refused.body
    assert paired(service, APP) is False
    assert paired(service, None) is False


def test_the_consent_page_counts_font_files_without_reading_them(service, font_dirs):
    (font_dirs.user / "a.ttf").write_bytes(b"not read")
    (font_dirs.system / "deeper").mkdir()
    (font_dirs.system / "deeper" / "b.otf").write_bytes(b"")
    (font_dirs.library / "notes.txt").write_text("not a font file")
    unreadable = font_dirs.library / "c.ttc"
    unreadable.write_bytes(b"")
    unreadable.chmod(0)
    reply = send(service.port, "GET", "/pair?origin=" + urllib.parse.quote(APP, safe=""))
    assert b'<p id="faces">3 font files are installed.</p>' in reply.body, reply.body


def test_paired_key_signs_only_under_its_origin_until_removed(fresh):
    key = grant(fresh)
    assert paired(fresh, APP) is True
    assert paired(fresh, EVIL) is False
    for path in SIGNED_ROUTES:
        assert signed(fresh, key, path, APP).status == 200, path
        for origin in (EVIL, None, APP + "/", APP + ", " + APP):
            reply = signed(fresh, key, path, origin)
            assert (reply.status, reply.body) == (500, b"sign wrong\n"), (path, origin)
        for origin in (APP, EVIL, None):
            assert signed(fresh, fresh.key, path, origin).status == 200, (path, origin)
    assert signed(fresh, key, "/font/version", APP).body == VERSION_BODY

    # Pairing again replaces the key; the old one goes at once.
    newer = grant(fresh)
    assert signed(fresh, key, "/font/version", APP).body == b"sign wrong\n"
    assert signed(fresh, newer, "/font/version", APP).status == 200

    assert post(fresh, "/pair/remove", APP, sites_token(fresh)).status == 204
    assert signed(fresh, newer, "/font/version", APP).body == b"sign wrong\n"
    assert paired(fresh, APP) is False
    assert signed(fresh, fresh.key, "/font/version", APP).status == 200


def test_posts_not_from_the_pages_get_no_key(fresh):
    token = consent(fresh)
    cases = [
        # A form on another site posting across: the browser says so.
        dict(page_origin=EVIL, fetch_site="cross-site"),
        dict(page_origin=APP, fetch_site="cross-site"),
        dict(page_origin="null", fetch_site="cross-site"),
        dict(fetch_site="cross-site"),
        dict(fetch_site="same-site"),
        dict(page_origin=EVIL, fetch_site=None),
        dict(page_origin=f"http://127.0.0.1:{fresh.port + 1}"),
    ]
    for case in cases:
        reply = post(fresh, "/pair/grant", APP, token, **case)
        assert reply.status == 403, (case, reply)
        assert reply.headers["content-type"] == "text/plain; charset=utf-8"
        assert b"Key" not in reply.body
    forged = post(fresh, "/pair/grant", APP, "0" * 32)
    assert forged.status == 403
    assert not state_file(fresh).exists()
    assert paired(fresh, APP) is False
    # The page's own post still works with the token the others did not reach.
    assert post(fresh, "/pair/grant", APP, token).status == 200


def test_a_token_is_good_once(fresh):
    token = consent(fresh)
    assert post(fresh, "/pair/grant", APP, token).status == 200
    for route in ("/pair/grant", "/pair/deny"):
        reply = post(fresh, route, APP, token)
        assert reply.status == 403, route
        assert b"load it again" in reply.body
    removal = sites_token(fresh)
    assert post(fresh, "/pair/remove", APP, removal).status == 204
    assert post(fresh, "/pair/remove", APP, removal).status == 403
    denial = consent(fresh, EVIL)
    assert post(fresh, "/pair/deny", EVIL, denial).status == 204
    assert post(fresh, "/pair/grant", EVIL, denial).status == 403
    assert paired(fresh, EVIL) is False


def test_a_rebound_host_is_refused_on_every_route(service):
    host = f"fonts.example:{service.port}"
    for route in PAGE_ROUTES + FORM_ROUTES:
        if route in FORM_ROUTES:
            reply = post(service, route, APP, consent(service), host=host)
        else:
            reply = send(service.port, "GET", route + "?origin=" + urllib.parse.quote(APP, safe=""), host=host)
        assert reply.status == 403, (route, reply)
        assert reply.headers["content-type"] == "text/plain; charset=utf-8"
        assert reply.body.startswith(b"this page is served only as 127.0.0.1:"), reply.body
        assert host.encode() in reply.body
    assert paired(service, APP) is False


def test_a_long_body_is_refused(service):
    body = "origin=" + urllib.parse.quote(APP, safe="") + "&token=" + "a" * 4096
    reply = send(service.port, "POST", "/pair/grant",
                 {"Origin": f"http://127.0.0.1:{service.port}", "Sec-Fetch-Site": "same-origin",
                  "Content-Type": "application/x-www-form-urlencoded"}, body)
    assert reply.status == 413


def test_wrong_methods_say_what_is_allowed(service):
    for route, method, allow in (("/pair", "POST", "GET, HEAD"), ("/pair/status", "PUT", "GET, HEAD"),
                                 ("/pair/grant", "GET", "POST"), ("/pair/remove", "DELETE", "POST")):
        reply = send(service.port, method, route, body="" if method != "GET" else None)
        assert reply.status == 405, (route, method, reply)
        assert reply.headers["allow"] == allow


def test_the_file_is_the_users_alone(fresh):
    grant(fresh)
    path = state_file(fresh)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert path.parent == Path(fresh.bundle) / "Contents" / "State"
    assert path.read_text().startswith(APP + " ")


def test_a_malformed_file_is_said_once_and_left_as_it_is(tmp_path):
    key = os.urandom(16)
    bundle = make_bundle(tmp_path, key)
    state = bundle / "Contents" / "State"
    state.mkdir(mode=0o700)
    text = f"{APP} {'ab' * 16} 1700000000\nthis is not a pairing\n".encode()
    (state / "pairings").write_bytes(text)
    (state / "pairings").chmod(0o600)
    stderr_path = tmp_path / "stderr.txt"
    svc = Service(bundle, key, launch(bundle, stderr_path), stderr_path)
    try:
        svc.probe()
        said = [line for line in svc.stderr().splitlines() if "pairings" in line]
        assert len(said) == 1, svc.stderr()
        assert str(state / "pairings") in said[0]

        sites = send(svc.port, "GET", "/pair/sites")
        assert b'<p id="fault"' in sites.body
        assert post(svc, "/pair/grant", EVIL, consent(svc, EVIL)).status == 409
        assert post(svc, "/pair/remove", APP, sites_token(svc)).status == 409
        site_key = bytes.fromhex("ab" * 16)
        assert signed(svc, site_key, "/font/version", APP).body == b"sign wrong\n"
        assert signed(svc, key, "/font/version", APP).status == 200
        assert paired(svc, APP) is False

        assert (state / "pairings").read_bytes() == text
        assert [line for line in svc.stderr().splitlines() if "pairings" in line] == said
    finally:
        svc.stop()


# A process of another user, asking each route from this machine.
OTHER_USER_CLIENT = r"""
import http.client, json, os, sys
os.setgid(65534)
os.setuid(65534)
port = int(sys.argv[1])
out = []
for method, route in json.loads(sys.argv[2]):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Origin": f"http://127.0.0.1:{port}", "Sec-Fetch-Site": "same-origin"}
    conn.request(method, route, body="" if method == "POST" else None, headers=headers)
    reply = conn.getresponse()
    out.append([reply.status, reply.read().decode(), reply.getheader("Access-Control-Allow-Origin")])
    conn.close()
print(json.dumps(out))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a process as another user")
def test_another_users_process_is_refused_on_every_route(service):
    routes = [["GET", r] for r in PAGE_ROUTES] + [["POST", r] for r in FORM_ROUTES]
    run = subprocess.run([sys.executable, "-c", OTHER_USER_CLIENT, str(service.port), json.dumps(routes)],
                         capture_output=True, text=True, timeout=60, check=True)
    for (method, route), (status, body, cross_origin) in zip(routes, json.loads(run.stdout)):
        assert (status, body.encode(), cross_origin) == (403, OTHER_USER, "*"), route
    assert len(json.loads(run.stdout)) == len(routes)
