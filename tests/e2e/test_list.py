"""The font listing over real sockets, on fixture fonts copied into the
service's font directories."""
import json
import shutil

import pytest

from test_frame import CROSS_ORIGIN, cross_origin

MEMBERS = ("PostScript", "FileName", "FontName", "FamilyName", "Stretch", "Weight", "Slant", "Style", "Path")


def json_string(s):
    """A string as the service writes it: '<', '>', '&', control characters,
    U+2028 and U+2029 escaped, everything else beyond ASCII as is."""
    out = ['"']
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ch in "<>&\u2028\u2029":
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def row(ps, file, family, directory, style="Regular", weight=400, stretch=5, slant=0, font_name=None):
    return {"PostScript": ps, "FileName": file, "FontName": font_name or file.rsplit(".", 1)[0],
            "FamilyName": family, "Stretch": stretch, "Weight": weight, "Slant": slant, "Style": style,
            "Path": f"{directory}/{file}"}


def body_of(rows):
    """The exact body for rows: by family, then PostScript name, in byte order."""
    rows = sorted(rows, key=lambda r: (r["FamilyName"].encode(), r["PostScript"].encode()))
    members = []
    for r in rows:
        fields = ",".join(f'"{m}":' + (json_string(r[m]) if isinstance(r[m], str) else str(r[m])) for m in MEMBERS)
        members.append("{" + fields + "}")
    return ("[" + ",".join(members) + "]").encode()


def copy(fixtures, directory, *files):
    for f in files:
        shutil.copyfile(fixtures / f, directory / f)


def listing(service):
    reply = service.get("/font/list")
    assert reply.status == 200, reply
    assert reply.headers["content-type"] == "application/json;charset=UTF-8"
    assert reply.headers["access-control-allow-origin"] == "*"
    return reply.body


def test_empty_directories_list_nothing(service, font_dirs):
    assert listing(service) == b"[]"


def test_unsigned_request_is_refused(service, font_dirs, fixtures):
    copy(fixtures, font_dirs.user, "FixtureSans-Regular.ttf")
    reply = service.get("/font/list", signed=False)
    assert reply.status == 500
    assert reply.body == b"time wrong\n"
    assert cross_origin(reply.headers) == CROSS_ORIGIN


def test_styles_without_clash_stay_as_composed(service, font_dirs, fixtures):
    d = font_dirs.library
    copy(fixtures, d, "FixtureSans-Regular.ttf", "FixtureSans-Bold.ttf", "FixtureSans-Italic.ttf")
    assert listing(service) == body_of([
        row("FixtureSans-Regular", "FixtureSans-Regular.ttf", "Fixture Sans", d),
        row("FixtureSans-Bold", "FixtureSans-Bold.ttf", "Fixture Sans", d, "Bold", weight=700),
        row("FixtureSans-Italic", "FixtureSans-Italic.ttf", "Fixture Sans", d, "Italic", slant=1),
    ])


def test_clash_names_every_face_of_the_family_by_its_postscript_style(service, font_dirs, fixtures):
    d = font_dirs.system
    copy(fixtures, d, "ClashSans-Regular.ttf", "ClashSans-Book.ttf", "ClashSans-Bold.ttf", "ClashSans-Heavy.ttf",
         "FixtureSans-Bold.ttf")
    assert listing(service) == body_of([
        row("ClashSans-Regular", "ClashSans-Regular.ttf", "Clash Sans", d, "Regular"),
        row("ClashSans-Book", "ClashSans-Book.ttf", "Clash Sans", d, "Book"),
        row("ClashSans-Bold", "ClashSans-Bold.ttf", "Clash Sans", d, "Bold", weight=700),
        row("ClashSans-Heavy", "ClashSans-Heavy.ttf", "Clash Sans", d, "Heavy", weight=700),
        # Another family is untouched by the clash.
        row("FixtureSans-Bold", "FixtureSans-Bold.ttf", "Fixture Sans", d, "Bold", weight=700),
    ])


def test_equal_postscript_styles_are_both_listed(service, font_dirs, fixtures):
    d = font_dirs.user
    copy(fixtures, d, "SameBk-Bold.ttf", "SameBk-Boldk.ttf")
    assert listing(service) == body_of([
        row("SameBk-Bold", "SameBk-Bold.ttf", "Same Bk", d, "Bold", weight=600),
        row("SameBk-Boldk", "SameBk-Boldk.ttf", "Same Bk", d, "Bold", weight=600),
    ])


def test_face_in_user_and_system_directories_is_listed_with_the_system_path(service, font_dirs, fixtures):
    copy(fixtures, font_dirs.user, "Arial Bold.ttf")
    copy(fixtures, font_dirs.system, "Arial Bold.ttf")
    assert listing(service) == body_of([
        row("ArialFixture-Bold", "Arial Bold.ttf", "Arial Fixture", font_dirs.system, "Bold", weight=700),
    ])


def test_collection_files_one_row_per_face(service, font_dirs, fixtures):
    d = font_dirs.library
    copy(fixtures, d, "Trio.ttc", "Twins.ttc")
    assert listing(service) == body_of([
        row("Trio-Light", "Trio.ttc", "Trio", d, "Light", weight=300),
        row("Trio-Regular", "Trio.ttc", "Trio", d),
        row("Trio-Black", "Trio.ttc", "Trio", d, "Black", weight=900),
        # Two faces with one family and PostScript name: the later one.
        row("Twins-Regular", "Twins.ttc", "Twins", d, "Bold", weight=700),
    ])


def test_unusable_files_are_left_out(service, font_dirs, fixtures):
    d = font_dirs.user
    copy(fixtures, d, "Empty.ttf", "Garbage.ttf", "NoFamily.ttf", "NoPostScript.ttf", "HalfFamily.ttc", "Tiny.ttf")
    assert listing(service) == body_of([
        # The face before the one without a family name stays.
        row("Half-Regular", "HalfFamily.ttc", "Half", d),
        row("T", "Tiny.ttf", "T", d),
    ])


def test_names_are_escaped_in_the_raw_body(service, font_dirs, fixtures):
    d = font_dirs.system
    copy(fixtures, d, "Escapes.ttf", "Cjk.ttf", "Bracket.ttf")
    body = listing(service)
    assert b'"FamilyName":"Esc \\u003c\\u0026\\u003e \\u2028\\u0001 Family"' in body
    assert body == body_of([
        row("Escapes-Regular", "Escapes.ttf", "Esc <&> \u2028\x01 Family", d),
        row("ZitiCeshi-Regular", "Cjk.ttf", "\u5b57\u4f53\u6d4b\u8bd5", d),
        row("Bracket[Regular]", "Bracket.ttf", "Bracket", d),
    ])
    # Characters beyond ASCII are written as UTF-8, not escaped.
    assert "\u5b57\u4f53".encode() in body


@pytest.mark.parametrize("weight, style", [(350, "Light"), (450, "Normal"), (50, " "), (1000, "ExtraBlack"),
                                           (1200, "ExtraBlack")])
def test_weights_between_and_beyond_the_named_ones(service, font_dirs, fixtures, weight, style):
    d = font_dirs.user
    copy(fixtures, d, f"Weight{weight}.ttf")
    assert listing(service) == body_of([
        row(f"Weight-{weight}", f"Weight{weight}.ttf", f"Weight {weight}", d, style, weight=min(weight, 1000)),
    ])


def test_every_fixture_face_is_listed_with_its_values(service, font_dirs, fixtures):
    """The whole pipeline on every fixture: each file's faces up to the first
    without a name, the later of equal family and PostScript names winning."""
    manifest = json.loads((fixtures / "manifest.json").read_text(encoding="utf-8"))
    for entry in manifest:
        copy(fixtures, font_dirs.system, entry["file"])
    expected = {}
    for entry in sorted(manifest, key=lambda e: e["file"].encode()):
        for face in entry["faces"]:
            if face["PostScript"] is None or face["FamilyName"] is None:
                break
            expected[(face["FamilyName"], face["PostScript"])] = (
                entry["file"], face["Width"], face["Weight"], face["Slant"])
    assert len(expected) > 40
    listed = {(r["FamilyName"], r["PostScript"]): (r["FileName"], r["Stretch"], r["Weight"], r["Slant"])
              for r in json.loads(listing(service))}
    assert listed == expected
