"""Font files that are costly to preview, written at test time: a face of
many glyphs with a tiny AAT substitution table, which would keep every
glyph in a preview, and a small face with a table of nothing (sparse) that
the subsetter copies into the preview whole."""
import io
import struct

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables.DefaultTable import DefaultTable

MIB = 1 << 20

# morx version 2 with no chains: eight bytes that HarfBuzz takes for AAT
# substitution, so that it shapes with it and not with GSUB.
EMPTY_MORX = struct.pack(">HHI", 2, 0, 0)

# The first of the code points that map the glyphs past "a".."z": plane 15's
# private use area, room for 65,534.
FIRST_PRIVATE = 0xF0000


def _outline(points):
    """A glyph of one closed contour of about `points` on-curve points, some
    twelve bytes of glyf a point once compiled with varied coordinates."""
    pen = TTGlyphPen(None)
    pen.moveTo((0, 0))
    for i in range(1, points):
        pen.lineTo((i * 7 % 500, (i * 13) % 700 + 1))
    pen.closePath()
    return pen.glyph()


def _builder(family, glyph_names, glyphs, cmap):
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(glyph_names)
    fb.setupCharacterMap(cmap)
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({name: (500, 0) for name in glyph_names})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": family, "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    return fb


def many_glyphs_with_morx(path, glyphs, points=24):
    """A TrueType face of `glyphs` glyphs of about `points` points each,
    "a".."z" mapped to the first, every glyph mapped from plane 15's private
    use area, and EMPTY_MORX: a preview that kept the table would keep every
    glyph. Returns the file's size."""
    names = [".notdef"] + [f"g{i:05d}" for i in range(1, glyphs)]
    outline = _outline(points)
    empty = TTGlyphPen(None).glyph()
    drawn = {name: outline for name in names[1:]}
    drawn[".notdef"] = empty
    cmap = {FIRST_PRIVATE + i: name for i, name in enumerate(names[1:])}
    cmap.update({ord("a") + i: names[1 + i] for i in range(26)})
    fb = _builder("Costly Morx", names, drawn, cmap)
    morx = DefaultTable("morx")
    morx.data = EMPTY_MORX
    fb.font["morx"] = morx
    fb.save(str(path))
    return path.stat().st_size


def _sfnt(tables, sparse_tag, sparse_length):
    """The bytes of an sfnt of tables ({tag: bytes}) and a directory row for
    sparse_tag of sparse_length bytes past them, and the file's length."""
    tags = sorted(list(tables) + [sparse_tag])
    at = 12 + 16 * len(tags)
    body, rows = b"", {}
    for tag in tags:
        body += bytes(-(at + len(body)) % 4)
        if tag == sparse_tag:
            continue
        rows[tag] = (at + len(body), len(tables[tag]))
        body += tables[tag]
    rows[sparse_tag] = (at + len(body), sparse_length)
    head = struct.pack(">IHHHH", 0x00010000, len(tags), 0, 0, 0)
    for tag in tags:
        head += struct.pack(">4sIII", tag.encode("latin-1"), 0, *rows[tag])
    return head + body, at + len(body) + sparse_length


def beside_empty_table(path, table_length):
    """A face of ".notdef" and "a" whose prep, the hinting program run
    before each glyph, is table_length zero bytes, a hole in the file:
    HarfBuzz's subsetter copies prep into the preview as it is. Returns the
    file's size."""
    fb = _builder("Costly Table", [".notdef", "a"], {".notdef": TTGlyphPen(None).glyph(), "a": _outline(8)},
                  {ord("a"): "a"})
    saved = io.BytesIO()
    fb.save(saved)
    reader = TTFont(io.BytesIO(saved.getvalue())).reader
    tables = {tag: reader[tag] for tag in reader.keys()}
    data, length = _sfnt(tables, "prep", table_length)
    with open(path, "wb") as out:
        out.write(data)
        out.truncate(length)
    return length
