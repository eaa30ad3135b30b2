#!/usr/bin/python3
"""Writes FixtureBlocks-Regular.ttf into OUTDIR: a font that a browser can
draw with. Every printable ASCII character is a filled box one em wide, so a
line set in it is as wide as its character count in ems, which no fallback
font matches.

Usage: /usr/bin/python3 make_block_font.py OUTDIR
"""
import sys
from pathlib import Path

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

FAMILY = "Fixture Blocks"
POSTSCRIPT = "FixtureBlocks-Regular"
EM = 1000


def box():
    pen = TTGlyphPen(None)
    pen.moveTo((50, 0))
    pen.lineTo((50, 700))
    pen.lineTo((EM - 50, 700))
    pen.lineTo((EM - 50, 0))
    pen.closePath()
    return pen.glyph()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_block_font.py OUTDIR")
    codes = range(0x20, 0x7F)
    names = [f"c{code:02x}" for code in codes]
    fb = FontBuilder(EM, isTTF=True)
    fb.setupGlyphOrder([".notdef", *names])
    fb.setupCharacterMap(dict(zip(codes, names)))
    fb.setupGlyf({".notdef": TTGlyphPen(None).glyph(), **{n: box() for n in names}})
    fb.setupHorizontalMetrics({".notdef": (EM, 0), **{n: (EM, 50) for n in names}})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": FAMILY, "styleName": "Regular", "psName": POSTSCRIPT})
    fb.setupOS2(usWeightClass=400, usWidthClass=5, sTypoAscender=800, sTypoDescender=-200,
                usWinAscent=800, usWinDescent=200, achVendID="FXTR")
    fb.setupPost()
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    fb.save(str(out / f"{POSTSCRIPT}.ttf"))


if __name__ == "__main__":
    main()
