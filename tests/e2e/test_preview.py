"""Previews over real sockets: a face cut down to a text's glyphs shapes
that text as the whole font does, a collection's face comes out alone, a
variable face comes out static at its instance, and every fault has a 500
of its own."""
import http.client
import io
import json
import shutil
import struct
import subprocess

import pytest
from fontTools.pens.recordingPen import RecordingPen
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables.DefaultTable import DefaultTable
from fontTools.varLib import instancer

from test_frame import CROSS_ORIGIN, cross_origin

PREVIEW_FILES = ("Shaping.ttf", "LegacyKern.ttf", "Pair.ttc", "VarStems.ttf", "VarStemsCff2.otf", "BrokenOS2.ttf")
OTHER_FILES = ("CffSans-Regular.otf", "Garbage.ttf", "Empty.ttf")
# Tables that make a font variable, and their companions; none may stay.
VARIATION_TABLES = ("fvar", "gvar", "avar", "HVAR", "VVAR", "MVAR", "cvar")
ACUTE, GRAVE = "\u0301", "\u0300"


@pytest.fixture
def fonts(font_dirs, fixtures):
    for name in PREVIEW_FILES:
        shutil.copyfile(fixtures / "preview" / name, font_dirs.system / name)
    for name in OTHER_FILES:
        shutil.copyfile(fixtures / name, font_dirs.system / name)
    return font_dirs.system


def preview(service, fn, text, **params):
    return service.get("/font/preview", {"fn": fn, "text": text, **{k: str(v) for k, v in params.items()}})


def preview_font(service, fn, text, **params):
    reply = preview(service, fn, text, **params)
    assert reply.status == 200, reply
    return reply, TTFont(io.BytesIO(reply.body))


def shaped(path, text):
    """HarfBuzz's glyph positions for text in the font at path, and which
    of them are .notdef: what a page would draw."""
    out = subprocess.run(["hb-shape", "--output-format=json", "--no-glyph-names", str(path), text],
                         check=True, capture_output=True, text=True).stdout
    return [(g["cl"], g["dx"], g["dy"], g["ax"], g["ay"], g["g"] == 0) for g in json.loads(out)]


def outline(font, char):
    glyph = font.getBestCmap()[ord(char)]
    pen = RecordingPen()
    font.getGlyphSet()[glyph].draw(pen)
    return pen.value, font["hmtx"][glyph][0]


def raw_query_get(service, path, query):
    """A signed GET whose query ends in query exactly as given, escapes and
    all, which urlencode would have escaped again."""
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
    try:
        conn.request("GET", service.url(path) + "&" + query)
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def long_fvar(source, path, instances=20, instance_size=60_000):
    """The variable font at source with an fvar of its axes and `instances`
    named instances at the axes' maxima, each of instance_size bytes (the
    rest zeros): 1.2 MB, past the 1 MiB of fvar that the face listing
    reads, which then finds the instances running past its end and takes
    the face for a static one."""
    font = TTFont(source, lazy=True)
    axes = font["fvar"].axes
    subfamily = font["fvar"].instances[0].subfamilyNameID

    def fixed(v):
        return round(v * 65536)

    data = struct.pack(">HHHHHHHH", 1, 0, 16, 2, len(axes), 20, instances, instance_size)
    for a in axes:
        data += struct.pack(">4siiiHH", a.axisTag.encode(), fixed(a.minValue), fixed(a.defaultValue),
                            fixed(a.maxValue), a.flags, a.axisNameID)
    coords = b"".join(struct.pack(">i", fixed(a.maxValue)) for a in axes)
    data += (struct.pack(">HH", subfamily, 0) + coords).ljust(instance_size, b"\0") * instances
    table = DefaultTable("fvar")
    table.data = data
    font["fvar"] = table
    font.save(str(path))


def test_unsigned_request_is_refused(service, fonts):
    reply = service.get("/font/preview", {"fn": "Shaping.ttf", "text": "a"}, signed=False)
    assert reply.status == 500
    assert reply.body == b"time wrong\n"
    assert cross_origin(reply.headers) == CROSS_ORIGIN


def test_a_static_font_of_the_texts_glyphs_with_the_route_headers(service, fonts):
    whole = TTFont(fonts / "Shaping.ttf")
    for fn in ("Shaping.ttf", str(fonts / "Shaping.ttf")):
        reply, font = preview_font(service, fn, "fix \u00e9")
        assert reply.headers["content-type"] == "font/ttf"
        assert reply.headers["access-control-allow-origin"] == "*"
        assert reply.headers["access-control-allow-methods"] == "GET, OPTIONS"
        assert int(reply.headers["content-length"]) == len(reply.body)
        assert "content-disposition" not in reply.headers
        assert font.sfntVersion == "\x00\x01\x00\x00"
        # The text's characters, é's decomposition too, and nothing else.
        assert set(font.getBestCmap()) == {ord(c) for c in "fix \u00e9e" + ACUTE}
        assert font["maxp"].numGlyphs < whole["maxp"].numGlyphs / 3
        for table in ("GSUB", "GPOS", "GDEF"):
            assert table in font, table


def test_a_text_of_no_glyph_of_the_face_gives_a_font_all_the_same(service, fonts):
    _, font = preview_font(service, "Shaping.ttf", "\u6c38\u548c")
    # A cmap that maps nothing, but has a subtable, as browsers require.
    assert [(t.platformID, t.platEncID, t.cmap) for t in font["cmap"].tables] == [(3, 1, {})]
    assert font.getGlyphOrder() == [".notdef"]


@pytest.mark.parametrize("file, text, why", [
    ("Shaping.ttf", "fi fix", "a ligature"),
    ("Shaping.ttf", "ab xy", "GPOS kerning; the kern table is not read beside it"),
    ("Shaping.ttf", "\u00e8 a" + ACUTE, "è drawn as e and U+0300, which only NFD names; marks over a base"),
    ("LegacyKern.ttf", "xy ab", "a kern table and no GPOS"),
    ("LegacyKern.ttf", "e" + ACUTE + " e" + GRAVE, "e and U+0301 composed into é, which only NFC names"),
    ("Shaping.ttf", "fi \u6c38 x", "a character the font lacks"),
])
def test_shaping_over_the_preview_matches_the_whole_font(service, fonts, tmp_path, file, text, why):
    reply, _ = preview_font(service, file, text)
    cut = tmp_path / "preview.ttf"
    cut.write_bytes(reply.body)
    assert shaped(cut, text) == shaped(fonts / file, text), why


def test_kern_table_kept_only_where_harfbuzz_reads_it(service, fonts):
    _, legacy = preview_font(service, "LegacyKern.ttf", "xy")
    # Kept whole, so its glyph ids must stay those of the file.
    assert legacy["kern"].kernTables[0].kernTable[("x", "y")] == -60
    assert legacy.getGlyphOrder().index("x") == TTFont(fonts / "LegacyKern.ttf").getGlyphOrder().index("x")
    _, shaping = preview_font(service, "Shaping.ttf", "xy")
    assert "kern" not in shaping


def test_the_second_face_of_a_collection_alone(service, fonts):
    for index, family, advance in ((0, "Pair One", 510), (1, "Pair Two", 765)):
        _, font = preview_font(service, "Pair.ttc", "ab", index=index)
        assert font.sfntVersion == "\x00\x01\x00\x00"
        assert font["name"].getDebugName(1) == family
        assert outline(font, "a")[1] == advance


@pytest.mark.parametrize("instance", [None, 0, 1])
def test_a_variable_face_pinned_at_its_instance(service, fonts, instance):
    variable = TTFont(fonts / "VarStems.ttf")
    location = {"wght": 400} if instance is None else variable["fvar"].instances[instance].coordinates
    params = {} if instance is None else {"instance": instance}
    reply, font = preview_font(service, "VarStems.ttf", "ab", **params)
    assert reply.headers["content-type"] == "font/ttf"
    assert not [t for t in VARIATION_TABLES if t in font]
    # fontTools' instancer is the judge: outlines and advances at the
    # location, through avar.
    saved = io.BytesIO()
    instancer.instantiateVariableFont(TTFont(fonts / "VarStems.ttf"), location).save(saved)
    want = TTFont(saved)
    for char in "ab":
        assert outline(font, char) == outline(want, char), char
    if instance is not None:
        assert outline(font, "a") != outline(variable, "a")


def test_cff_outlines_are_font_otf_and_cff2_instances_are_refused(service, fonts):
    for fn in ("CffSans-Regular.otf", "VarStemsCff2.otf"):
        reply, font = preview_font(service, fn, "ab")
        assert reply.headers["content-type"] == "font/otf", fn
        assert font.sfntVersion == "OTTO"
        assert "fvar" not in font
    reply = preview(service, "VarStemsCff2.otf", "ab", instance=1)
    assert reply.status == 500
    assert reply.body == (f"cannot pin face 0 of {fonts}/VarStemsCff2.otf at instance 1: "
                          "the subsetter cannot instance its outlines\n").encode()


def test_every_fault_has_a_500_of_its_own(service, fonts):
    d = fonts
    cases = [
        ({"text": "a"}, "file name can not be empty"),
        ({"fn": "", "text": "a"}, "file name can not be empty"),
        ({"fn": "NoSuch.ttf", "text": "a"}, "cannot find font 'NoSuch.ttf' in user or system directories"),
        ({"fn": "Pair.ttc", "index": "one", "text": "a"}, "index is not a decimal number"),
        ({"fn": "Pair.ttc", "index": "-1", "text": "a"}, "index is not a decimal number"),
        ({"fn": "Pair.ttc", "index": "2", "text": "a"}, f"index is out of range: {d}/Pair.ttc holds fewer faces"),
        ({"fn": "Pair.ttc", "index": "99999999999999999999", "text": "a"},
         f"index is out of range: {d}/Pair.ttc holds fewer faces"),
        ({"fn": "VarStems.ttf", "instance": "1.5", "text": "a"}, "instance is not a decimal number"),
        ({"fn": "VarStems.ttf", "instance": "2", "text": "a"},
         f"instance is out of range: face 0 of {d}/VarStems.ttf has fewer named instances"),
        ({"fn": "Shaping.ttf", "instance": "0", "text": "a"},
         f"instance is out of range: face 0 of {d}/Shaping.ttf has fewer named instances"),
        ({"fn": "Shaping.ttf"}, "text is missing"),
        ({"fn": "Shaping.ttf", "text": ""}, "text is empty"),
        ({"fn": "Shaping.ttf", "text": "a" * 1001}, "text is too long: 1001 code points, at most 1000"),
        ({"fn": "Garbage.ttf", "text": "a"}, f"no readable font in {d}/Garbage.ttf"),
        ({"fn": "Empty.ttf", "text": "a"}, f"no readable font in {d}/Empty.ttf"),
        ({"fn": "BrokenOS2.ttf", "text": "a"}, f"the subsetter failed on face 0 of {d}/BrokenOS2.ttf"),
    ]
    for params, text in cases:
        reply = service.get("/font/preview", params)
        assert (reply.status, reply.body) == (500, (text + "\n").encode()), params
        assert reply.headers["content-type"] == "text/plain; charset=utf-8"
        assert cross_origin(reply.headers) == CROSS_ORIGIN
    # Bytes that are no UTF-8, which urlencode would not send as they are.
    reply = service.get("/font/preview", [("fn", "Shaping.ttf"), ("text", b"a\xc3")])
    assert (reply.status, reply.body) == (500, b"text is not UTF-8\n")
    # Escapes that do not decode, which urlencode would escape again.
    for query in ("fn=Shaping.ttf&text=%zz", "fn=Shaping.ttf&text=ab%4"):
        assert raw_query_get(service, "/font/preview", query) == (500, b"text is not valid percent-encoded UTF-8\n")
    assert preview(service, "Shaping.ttf", "\U0001F600" * 1000).status == 200


def test_a_face_whose_fvar_the_listing_cuts_is_static_here_too(service, fonts, fixtures):
    long_fvar(fixtures / "preview" / "VarStems.ttf", fonts / "LongFvar.ttf")
    listed = [r for r in json.loads(service.get("/font/faces").body) if r["Path"] == f"{fonts}/LongFvar.ttf"]
    assert [(r["Instance"], r["Axes"]) for r in listed] == [(None, [])]
    # Instance 5 is there for a reader of the whole table, not for the listing.
    assert len(TTFont(fonts / "LongFvar.ttf")["fvar"].instances) == 20
    reply = preview(service, "LongFvar.ttf", "ab", instance=5)
    assert (reply.status, reply.body) == (
        500, f"instance is out of range: face 0 of {fonts}/LongFvar.ttf has fewer named instances\n".encode())
    # As stored: the default outlines, no variation tables.
    _, font = preview_font(service, "LongFvar.ttf", "ab")
    assert not [t for t in VARIATION_TABLES if t in font]
    _, default = preview_font(service, "VarStems.ttf", "ab")
    for char in "ab":
        assert outline(font, char) == outline(default, char), char
