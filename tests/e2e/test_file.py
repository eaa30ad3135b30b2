"""The font file route over real sockets: lookup, download headers, the
body byte for byte, and its refusals."""
import os
import shutil

import pytest

from test_frame import CROSS_ORIGIN, cross_origin, split_reply


def copy(fixtures, directory, name, as_name=None):
    target = directory / (as_name or name)
    shutil.copyfile(fixtures / name, target)
    return target


def test_collection_is_sent_whole(service, font_dirs, fixtures):
    path = copy(fixtures, font_dirs.system, "Trio.ttc")
    reply = service.get("/font/file", {"fn": "Trio.ttc"})
    assert reply.status == 200, reply
    assert reply.headers["content-disposition"] == "attachment; filename=Trio.ttc"
    assert reply.headers["content-type"] == "font/collection"
    assert reply.headers["content-length"] == str(path.stat().st_size)
    assert reply.headers["access-control-allow-origin"] == "*"
    assert reply.body == path.read_bytes()


@pytest.mark.parametrize("fixture, stored_as, asked, content_type", [
    ("Arial Bold.ttf", "Arial Bold.ttf", "Arial Bold.ttf", "font/ttf"),
    ("CffSans-Regular.otf", "CffSans-Regular.otf", "cffsans-regular", "font/otf"),
    # A Mac-style sfnt tag is no signature the sniffer knows.
    ("TrueTag.ttf", "TrueTag.ttf", "TrueTag.ttf", "application/octet-stream"),
    # Shorter than 512 bytes: sniffed on its bytes followed by zeros.
    ("Tiny.ttf", "Tiny.ttf", "Tiny.ttf", "font/ttf"),
])
def test_download_headers(service, font_dirs, fixtures, fixture, stored_as, asked, content_type):
    path = copy(fixtures, font_dirs.library, fixture, stored_as)
    reply = service.get("/font/file", {"fn": asked})
    assert reply.status == 200, reply
    assert reply.headers["content-disposition"] == "attachment; filename=" + asked
    assert reply.headers["content-type"] == content_type
    assert reply.body == path.read_bytes()


def test_full_path_inside_a_font_directory(service, font_dirs, fixtures):
    copy(fixtures, font_dirs.user, "Tiny.ttf")
    inner = copy(fixtures, font_dirs.system, "Tiny.ttf")
    reply = service.get("/font/file", {"fn": str(inner)})
    assert reply.status == 200 and reply.body == inner.read_bytes()


def test_line_breaks_in_the_name_add_no_header(service, font_dirs, fixtures):
    copy(fixtures, font_dirs.user, "Tiny.ttf")
    query = service.sign("/font/file")
    # Its base name "tiny" matches in part; the name itself goes back in the
    # download header, with the line break written as blanks.
    raw = service.raw((f"GET /font/file?t={query['t']}&r={query['r']}&s={query['s']}"
                       f"&fn=Tiny.ttf%0d%0aX-Injected:%20yes HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").encode())
    status, headers, _ = split_reply(raw)
    assert " 200 " in status
    assert headers["content-disposition"] == "attachment; filename=Tiny.ttf  X-Injected: yes"
    assert "x-injected" not in headers


def test_head_gets_headers_only(service, font_dirs, fixtures):
    path = copy(fixtures, font_dirs.user, "Trio.ttc")
    query = service.sign("/font/file")
    raw = service.raw((f"HEAD /font/file?t={query['t']}&r={query['r']}&s={query['s']}&fn=Trio.ttc HTTP/1.1\r\n"
                       "Host: x\r\nConnection: close\r\n\r\n").encode())
    status, headers, body = split_reply(raw)
    assert " 200 " in status
    assert headers["content-length"] == str(path.stat().st_size)
    assert headers["content-type"] == "font/collection"
    assert body == b""


@pytest.mark.parametrize("params, text", [
    ({}, "file name can not be empty"),
    ({"fn": ""}, "file name can not be empty"),
    ({"fn": "/etc/hosts"}, "cannot find font 'hosts' in user or system directories"),
    ({"fn": "sub/Nothing.TTF"}, "cannot find font 'Nothing.TTF' in user or system directories"),
    # The walk enters no link to a directory, so a full path through one is
    # searched for by its name, which nothing inside has.
    ({"fn": "{user}/outlink/Secret.ttf"}, "cannot find font 'Secret.ttf' in user or system directories"),
])
def test_refusals(service, font_dirs, fixtures, tmp_path, params, text):
    copy(fixtures, font_dirs.user, "Tiny.ttf")
    # A font outside the font directories, behind a link inside one.
    copy(fixtures, tmp_path, "Tiny.ttf", "Secret.ttf")
    (font_dirs.user / "outlink").symlink_to(tmp_path, target_is_directory=True)
    params = {name: value.format(user=font_dirs.user) for name, value in params.items()}
    reply = service.get("/font/file", params)
    assert reply.status == 500
    assert reply.body == (text + "\n").encode()
    assert reply.headers["content-type"] == "text/plain; charset=utf-8"
    assert cross_origin(reply.headers) == CROSS_ORIGIN


def test_fifo_named_like_a_font_is_refused_at_once(service, font_dirs, fixtures):
    os.mkfifo(font_dirs.user / "Pipe.ttf")
    reply = service.get("/font/file", {"fn": "Pipe.ttf"}, timeout=10)
    assert reply.status == 500
    assert b"not a regular file" in reply.body
    # The listing skips it just as quickly.
    assert service.get("/font/list", timeout=10).body == b"[]"


def test_signature_does_not_cover_fn(service, font_dirs, fixtures):
    copy(fixtures, font_dirs.user, "Tiny.ttf")
    copy(fixtures, font_dirs.user, "Trio.ttc")
    query = service.sign("/font/file")
    for name in ("Tiny.ttf", "Trio.ttc"):
        reply = service.get("/font/file", {**query, "fn": name}, signed=False)
        assert reply.status == 200


KEY = b"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ==\n-----END OPENSSH PRIVATE KEY-----\n"


def not_found(name):
    return ("cannot find font '" + name + "' in user or system directories\n").encode()


def fill_links(dirs, fixtures, outside):
    """Font directories holding links to what lies outside them: a key, a
    folder of keys, fonts, a FIFO, nothing; and regular files of their own."""
    (outside / "keys").mkdir(parents=True)
    (outside / "id_rsa").write_bytes(KEY)
    (outside / "keys" / "id_ed25519.ttf").write_bytes(KEY)
    copy(fixtures, outside, "Tiny.ttf", "Real.ttf")
    copy(fixtures, outside / "keys", "Tiny.ttf", "Real.ttf")
    # A 'true' sfnt tag is no signature the sniffer knows; the native
    # library reads its face.
    copy(fixtures, outside, "TrueTag.ttf")
    os.mkfifo(outside / "pipe")
    links = {
        dirs.user / "shadow.ttf": outside / "id_rsa",
        dirs.user / "Real.ttf": outside / "Real.ttf",
        dirs.user / "TrueTag.ttf": outside / "TrueTag.ttf",
        dirs.user / "Folder.ttf": outside / "keys",
        dirs.user / "Pipe.ttf": outside / "pipe",
        dirs.user / "Gone.ttf": outside / "missing",
        dirs.user / "Twice.ttf": outside / "id_rsa",
        dirs.user / "Part.ttf": outside / "id_rsa",
        dirs.library / "sub" / "Deep.ttf": outside / "id_rsa",
    }
    for link, target in links.items():
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(target)
    (dirs.user / "keys").symlink_to(outside / "keys", target_is_directory=True)
    (dirs.user / "notes.ttf").write_bytes(b"%PDF-1.7\nmy own notes\n")
    copy(fixtures, dirs.system, "Tiny.ttf", "Twice.ttf")
    copy(fixtures, dirs.system, "Tiny.ttf", "Partly.ttf")


# fn (with {user} and {library} for the font directories), then what is sent:
# the bytes and type of a file (relative to the font directories' parent),
# or the error text.
LINK_CASES = [
    ("link to a key", "shadow.ttf", None, not_found("shadow.ttf")),
    ("full path to a link to a key", "{user}/shadow.ttf", None, not_found("shadow.ttf")),
    ("link to a key in a subdirectory", "Deep.ttf", None, not_found("Deep.ttf")),
    ("full path to a link to a key in a subdirectory", "{library}/sub/Deep.ttf", None, not_found("Deep.ttf")),
    ("link to a font elsewhere", "Real.ttf", ("user/Real.ttf", "font/ttf"), None),
    ("full path to a link to a font elsewhere", "{user}/Real.ttf", ("user/Real.ttf", "font/ttf"), None),
    ("link to a font only the native library reads", "TrueTag.ttf",
     ("user/TrueTag.ttf", "application/octet-stream"), None),
    ("link named like a font to a folder of keys", "Folder.ttf", None, not_found("Folder.ttf")),
    ("link to a FIFO", "Pipe.ttf", None, not_found("Pipe.ttf")),
    ("link to nothing", "Gone.ttf", None, not_found("Gone.ttf")),
    # The walk enters no link to a directory: a full path through one is
    # searched for by its name, here passing over a bad link to a font.
    ("full path through a linked folder to a key", "{user}/keys/id_ed25519.ttf", None, not_found("id_ed25519.ttf")),
    ("full path through a linked folder to a font", "{user}/keys/Real.ttf", ("user/Real.ttf", "font/ttf"), None),
    ("regular file that is no font", "notes.ttf", ("user/notes.ttf", "application/pdf"), None),
    ("exact match behind a bad link passes to the next", "twice.ttf", ("system/Twice.ttf", "font/ttf"), None),
    ("partial match behind a bad link passes to the next", "part", ("system/Partly.ttf", "font/ttf"), None),
]


@pytest.mark.parametrize("fn, sent, error", [c[1:] for c in LINK_CASES], ids=[c[0] for c in LINK_CASES])
def test_what_a_link_leads_to_is_sent_only_when_it_is_a_font(service, font_dirs, fixtures, tmp_path, fn, sent, error):
    fill_links(font_dirs, fixtures, tmp_path / "outside")
    fn = fn.format(user=font_dirs.user, library=font_dirs.library)
    reply = service.get("/font/file", {"fn": fn}, timeout=10)
    if error is not None:
        assert (reply.status, reply.body) == (500, error)
        assert reply.headers["content-type"] == "text/plain; charset=utf-8"
        assert cross_origin(reply.headers) == CROSS_ORIGIN
        return
    path, content_type = sent
    assert reply.status == 200, reply
    assert reply.headers["content-type"] == content_type
    assert reply.body == (font_dirs.user.parent / path).read_bytes()
