"""Change detection over real sockets: "/font/stamp", the ETag of the two
listing routes and the 304 that If-None-Match earns, on fixture fonts
copied into the service's font directories."""
import ctypes
import ctypes.util
import json
import os
import re
import shutil
import struct

import pytest

from conftest import FIXTURE_FONTS, start_service
from test_frame import cross_origin, split_reply

CROSS_ORIGIN = {
    "access-control-allow-origin": "*",
    "access-control-allow-headers": "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token",
    "access-control-allow-credentials": "true",
    "access-control-allow-methods": "GET, OPTIONS",
}
LISTINGS = ("/font/list", "/font/faces")


def stamp(service):
    reply = service.get("/font/stamp")
    assert reply.status == 200, reply
    value = json.loads(reply.body)
    assert re.fullmatch(r"[0-9a-f]{32}", value), value
    return value


def tag(service):
    return f'"{stamp(service)}"'


def copy(fixtures, directory, *files):
    for f in files:
        shutil.copyfile(fixtures / f, directory / f)


def test_the_stamp_is_a_signed_json_string(service, font_dirs, fixtures):
    copy(fixtures, font_dirs.user, "FixtureSans-Regular.ttf")
    reply = service.get("/font/stamp")
    assert reply.status == 200
    assert reply.headers["content-type"] == "application/json;charset=UTF-8"
    assert reply.headers["cache-control"] == "no-store"
    assert {k: reply.headers.get(k) for k in CROSS_ORIGIN} == CROSS_ORIGIN
    assert re.fullmatch(rb'"[0-9a-f]{32}"', reply.body), reply.body

    refused = service.get("/font/stamp", signed=False)
    assert refused.status == 500
    assert refused.body == b"time wrong\n"
    assert cross_origin(refused.headers) == CROSS_ORIGIN


def test_two_services_give_the_same_stamp(service, font_dirs, fixtures, tmp_path):
    copy(fixtures, font_dirs.library, "Trio.ttc", "FixtureSans-Bold.ttf")
    other = start_service(tmp_path)
    try:
        assert other.port != service.port
        assert stamp(other) == stamp(service)
    finally:
        other.stop()


def test_both_listings_carry_the_stamp_as_their_tag(service, font_dirs, fixtures):
    copy(fixtures, font_dirs.system, "FixtureSans-Regular.ttf", "Widths.ttc")
    os.symlink(font_dirs.system / "Widths.ttc", font_dirs.user / "Linked.ttc")
    expected = tag(service)
    for route in LISTINGS:
        reply = service.get(route)
        assert reply.status == 200, reply
        assert reply.headers["etag"] == expected, route
        assert reply.headers["cache-control"] == "no-store"
        assert reply.headers["access-control-expose-headers"] == "ETag"
        assert {k: reply.headers.get(k) for k in CROSS_ORIGIN} == CROSS_ORIGIN
        assert reply.headers["content-type"] == "application/json;charset=UTF-8"
        assert b'"PostScript":"Width-5"' in reply.body


def replace_keeping_size_and_time(path):
    """Another file of the same bytes in path's place: a new inode."""
    fresh = path.with_name(path.name + ".new")
    shutil.copyfile(path, fresh)
    info = os.stat(path)
    os.utime(fresh, ns=(info.st_atime_ns, info.st_mtime_ns))
    os.replace(fresh, path)


def truncate_keeping_time(path):
    info = os.stat(path)
    os.truncate(path, 100)
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))


def touch(path):
    info = os.stat(path)
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns + 1_000_000_000))


CHANGES = {
    "add": lambda d, f: copy(f, d.system, "CffSans-Bold.otf"),
    "remove": lambda d, f: (d.user / "FixtureSans-Bold.ttf").unlink(),
    "rename": lambda d, f: (d.user / "FixtureSans-Bold.ttf").rename(d.user / "Renamed.ttf"),
    "replace by the same size and time": lambda d, f: replace_keeping_size_and_time(d.user / "FixtureSans-Bold.ttf"),
    "touch": lambda d, f: touch(d.system / "Trio.ttc"),
    "truncate": lambda d, f: truncate_keeping_time(d.system / "Trio.ttc"),
}


@pytest.mark.parametrize("change", CHANGES)
def test_the_stamp_changes_with_the_fonts_and_only_then(service, font_dirs, fixtures, change):
    copy(fixtures, font_dirs.user, "FixtureSans-Bold.ttf")
    copy(fixtures, font_dirs.system, "Trio.ttc")
    before = stamp(service)
    (font_dirs.user / "notes.txt").write_text("no font")
    assert stamp(service) == before, "unchanged by a file that is no font"
    CHANGES[change](font_dirs, fixtures)
    after = stamp(service)
    assert after != before
    assert stamp(service) == after
    assert service.get("/font/list").headers["etag"] == f'"{after}"'


@pytest.mark.parametrize("route", LISTINGS)
@pytest.mark.parametrize("condition, status", [
    ("{tag}", 304),
    ("W/{tag}", 304),
    ('"0", W/"1",{tag}', 304),
    ("*", 304),
    ('"00000000000000000000000000000000"', 200),
    ("{bare}", 200),
    ("{tag} {tag}", 200),
])
def test_if_none_match(service, font_dirs, fixtures, route, condition, status):
    copy(fixtures, font_dirs.user, "FixtureSans-Regular.ttf")
    current = tag(service)
    value = condition.format(tag=current, bare=current.strip('"'))
    reply = service.get(route, headers={"If-None-Match": value})
    assert reply.status == status, reply
    assert reply.headers["etag"] == current
    assert reply.headers["cache-control"] == "no-store"
    assert reply.headers["access-control-expose-headers"] == "ETag"
    assert {k: reply.headers.get(k) for k in CROSS_ORIGIN} == CROSS_ORIGIN
    assert "date" in reply.headers
    if status == 304:
        assert reply.body == b""
        assert "content-length" not in reply.headers
        assert "content-type" not in reply.headers
    else:
        assert b"FixtureSans-Regular" in reply.body


@pytest.mark.parametrize("route", LISTINGS)
def test_an_old_tag_gets_the_listing_whether_or_not_it_changed(service, font_dirs, fixtures, route):
    copy(fixtures, font_dirs.user, "FixtureSans-Regular.ttf")
    old_tag, old_body = tag(service), service.get(route).body

    replace_keeping_size_and_time(font_dirs.user / "FixtureSans-Regular.ttf")
    same = service.get(route, headers={"If-None-Match": old_tag})
    assert same.status == 200
    assert same.body == old_body
    assert same.headers["etag"] == tag(service) != old_tag

    copy(fixtures, font_dirs.user, "FixtureSans-Bold.ttf")
    grown = service.get(route, headers={"If-None-Match": same.headers["etag"]})
    assert grown.status == 200
    assert b"FixtureSans-Bold" in grown.body and b"FixtureSans-Bold" not in old_body
    assert grown.headers["etag"] == tag(service)


def test_a_304_is_headers_alone_on_the_wire(service, font_dirs, fixtures):
    """The next reply follows the 304's head at once on the same
    connection: no body, no chunk, no length."""
    copy(fixtures, font_dirs.user, "FixtureSans-Regular.ttf")
    current = tag(service)
    requests = (f"GET {service.url('/font/list')} HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: {current}\r\n\r\n"
                f"GET {service.url('/font/version')} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    status, fields, rest = split_reply(service.raw(requests.encode()))
    assert status == "HTTP/1.1 304 Not Modified"
    assert fields["etag"] == current
    assert fields["cache-control"] == "no-store"
    assert "date" in fields
    for absent in ("content-length", "transfer-encoding", "content-type"):
        assert absent not in fields
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n"), rest[:80]


# inotify(7)
IN_ACCESS, IN_OPEN, IN_ISDIR = 0x1, 0x20, 0x40000000
IN_NONBLOCK, IN_CLOEXEC = os.O_NONBLOCK, os.O_CLOEXEC


class OpenedFiles:
    """The files below some directories that any process opens or reads,
    as inotify reports them; directories themselves are left out."""

    def __init__(self, *roots):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = self.libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        self.dirs = {}
        for root in roots:
            for directory, _, _ in os.walk(root):
                wd = self.libc.inotify_add_watch(self.fd, os.fsencode(directory), IN_OPEN | IN_ACCESS)
                assert wd >= 0, os.strerror(ctypes.get_errno())
                self.dirs[wd] = directory

    def close(self):
        os.close(self.fd)

    def take(self):
        """What was opened or read since the last call."""
        seen = set()
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return seen
            at = 0
            while at < len(data):
                wd, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                at += 16 + length
                if name and not mask & IN_ISDIR:
                    seen.add(os.path.join(self.dirs[wd], name))


def test_no_font_file_is_opened_for_the_stamp_or_a_304(service, font_dirs, fixtures, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    copy(fixtures, elsewhere, "Trio.ttc")
    os.symlink(elsewhere / "Trio.ttc", font_dirs.user / "Trio.ttc")
    copy(fixtures, font_dirs.user, "FixtureSans-Regular.ttf")
    (font_dirs.library / "sub").mkdir()
    copy(fixtures, font_dirs.library / "sub", "CffSans-Regular.otf")
    current = tag(service)
    watch = OpenedFiles(FIXTURE_FONTS, elsewhere)
    try:
        assert stamp(service) == current.strip('"')
        for route in LISTINGS:
            assert service.get(route, headers={"If-None-Match": current}).status == 304
        assert watch.take() == set()
        # The watch sees what a listing reads.
        assert service.get("/font/list").status == 200
        assert watch.take() >= {str(elsewhere / "Trio.ttc"), str(font_dirs.user / "FixtureSans-Regular.ttf"),
                                str(font_dirs.library / "sub" / "CffSans-Regular.otf")}
    finally:
        watch.close()
