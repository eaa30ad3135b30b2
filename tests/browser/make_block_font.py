#!/usr/bin/python3
"""Writes fonts that a browser can draw with into OUTDIR, and
OUTDIR/blocks.json, which lists per file the faces it holds in file order:

  {"file": "BlockTwins.ttc", "faces": [{"PostScript": ..., "FamilyName": ...,
   "Weight": ..., "Advance": ...}, ...]}

Every printable ASCII character is a filled box Advance ems wide, so a line
set in a face is as wide as its character count times Advance, which no
fallback font matches and which tells the faces apart.

- FixtureBlocks-Regular.ttf: one face, boxes one em wide.
- BlockTwins.ttc: three faces under one PostScript name, BlockTwin-Regular:
  two in the family "Block Twin" (the listing shows the later one) and one
  in "Block Twin Alt" (listed on its own). Their weights and widths differ.
- BlockStyles-*.ttf: the family "Block Styles" in four files, Regular, Bold,
  Italic and Bold Italic (OS/2 weight and italic bit), each of its own width.

Usage: /usr/bin/python3 make_block_font.py OUTDIR
"""
import json
import sys
from pathlib import Path

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib.ttCollection import TTCollection

EM = 1000

FILES = [
    ("FixtureBlocks-Regular.ttf", [("Fixture Blocks", "FixtureBlocks-Regular", 400, 1.0)]),
    ("BlockTwins.ttc", [
        ("Block Twin", "BlockTwin-Regular", 400, 0.5),
        ("Block Twin Alt", "BlockTwin-Regular", 500, 0.75),
        ("Block Twin", "BlockTwin-Regular", 700, 1.25),
    ]),
]


def box(advance):
    pen = TTGlyphPen(None)
    pen.moveTo((50, 0))
    pen.lineTo((50, 700))
    pen.lineTo((advance - 50, 700))
    pen.lineTo((advance - 50, 0))
    pen.closePath()
    return pen.glyph()


def block_face(family, postscript, weight, advance_em):
    advance = round(advance_em * EM)
    codes = range(0x20, 0x7F)
    names = [f"c{code:02x}" for code in codes]
    fb = FontBuilder(EM, isTTF=True)
    fb.setupGlyphOrder([".notdef", *names])
    fb.setupCharacterMap(dict(zip(codes, names)))
    fb.setupGlyf({".notdef": TTGlyphPen(None).glyph(), **{n: box(advance) for n in names}})
    fb.setupHorizontalMetrics({".notdef": (advance, 0), **{n: (advance, 50) for n in names}})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": family, "styleName": "Regular", "psName": postscript})
    fb.setupOS2(usWeightClass=weight, usWidthClass=5, sTypoAscender=800, sTypoDescender=-200,
                usWinAscent=800, usWinDescent=200, achVendID="FXTR")
    fb.setupPost()
    return fb.font


# fsSelection's italic bit; head.macStyle's bold and italic bits.
ITALIC = 1 << 0
MAC_BOLD, MAC_ITALIC = 1 << 0, 1 << 1


def styled_blocks(out):
    """Writes the Block Styles family, one file a face; returns their
    manifest entries."""
    styles = [("Regular", 400, False, 0.5), ("Bold", 700, False, 1.0), ("Italic", 400, True, 0.75),
              ("BoldItalic", 700, True, 1.25)]
    entries = []
    for style, weight, italic, advance in styles:
        postscript = f"BlockStyles-{style}"
        font = block_face("Block Styles", postscript, weight, advance)
        subfamily = "Bold Italic" if style == "BoldItalic" else style
        for record in font["name"].names:
            if record.nameID in (2, 4):
                record.string = subfamily if record.nameID == 2 else f"Block Styles {subfamily}"
        font["OS/2"].fsSelection = ITALIC if italic else 0
        font["head"].macStyle = (MAC_BOLD if weight == 700 else 0) | (MAC_ITALIC if italic else 0)
        if italic:
            font["post"].italicAngle = -12
        file = f"{postscript}.ttf"
        font.save(str(out / file))
        entries.append({"file": file, "faces": [
            {"PostScript": postscript, "FamilyName": "Block Styles", "Weight": weight, "Advance": advance}]})
    return entries


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_block_font.py OUTDIR")
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    manifest = []
    for file, faces in FILES:
        fonts = [block_face(*face) for face in faces]
        if file.endswith(".ttc"):
            collection = TTCollection()
            collection.fonts = fonts
            collection.save(str(out / file))
        else:
            fonts[0].save(str(out / file))
        manifest.append({"file": file, "faces": [
            {"PostScript": ps, "FamilyName": family, "Weight": weight, "Advance": advance}
            for family, ps, weight, advance in faces]})
    manifest += styled_blocks(out)
    (out / "blocks.json").write_text(json.dumps(manifest, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
