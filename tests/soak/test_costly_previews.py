"""Previews that would cost hundreds of MiB: a face of many glyphs with an
AAT substitution table of eight bytes, which kept in a preview keeps every
glyph. One preview and then eight at once of it: each is made without that
table, holds a few glyphs, and the service's peak resident memory grows by
at most what eight faces' tables and their cuts take; afterwards its
resident size goes back to within 10% of what it was at rest before, and
what each connection's heap may keep at its top. A
preview that alone would need more memory than all previews may hold is
refused at once, and one whose bytes would pass the most a preview may hold
is refused. The long form (FONTBRIDGE_SOAK=long) takes the face to the size
of a CJK face, 65,000 glyphs and 16 MiB."""
import io

import pytest
from fontTools.ttLib import TTFont

import costly_fonts as cf
from conftest import SANITIZED, Process, at_once, e2e, pick, wait_until

CONCURRENT = 8
GLYPHS = pick(30_000, 65_000)
POINTS = pick(64, 110)
MIB = cf.MIB
# What all previews may hold at once (MaxPreviewMemory), the room to cut
# that a preview must find beside what it reads (PreviewCuttingRoom), and
# the most bytes one preview may hold (SkFontPreviewMaxBytes).
PREVIEW_MEMORY = 512 * MIB
CUTTING_ROOM = 160 * MIB
PREVIEW_BYTES = 16 * MIB
# The memory eight previews of the face may take beyond its tables, which
# each reads whole; cutting it to every glyph took 99 MiB more in the short
# form.
WORK_MIB = 16
# What a heap may keep at its top after frees (the allocator's trim
# threshold, which the service sets): under load each connection of a
# burst can take a heap of its own, and each may keep that much.
TRIM_THRESHOLD_KIB = 128


def previews_at_once(service, fn, text, count):
    return at_once(count, lambda: service.get("/font/preview", {"fn": fn, "text": text}, timeout=300))


def assert_small_preview(reply, glyphs):
    assert reply.status == 200, reply
    font = TTFont(io.BytesIO(reply.body))
    assert "morx" not in font
    # The text's glyphs and .notdef; their ids kept for nothing.
    assert len(font.getGlyphOrder()) < glyphs / 100


@pytest.mark.tsan
def test_a_face_of_many_glyphs_with_a_tiny_morx(font_dirs, tmp_path, figures):
    size = cf.many_glyphs_with_morx(font_dirs.system / "CostlyMorx.ttf", GLYPHS, POINTS)
    assert size > 4 * MIB  # past the faces whose every glyph a preview keeps for such a table
    cf.beside_empty_table(font_dirs.system / "Small.ttf", 1024)
    # A service of its own, so that its peak memory is these previews'.
    service = e2e.start_service(tmp_path)
    try:
        proc = Process(service.proc.pid)
        # At rest once the subsetter's code has been read in and as many
        # connections' threads as below have come and gone: the stacks of
        # ended threads stay cached for the next ones, whatever they did.
        for reply in previews_at_once(service, "Small.ttf", "a", CONCURRENT):
            assert reply.status == 200, reply
        idle = proc.rss_kib()
        first = service.get("/font/preview", {"fn": "CostlyMorx.ttf", "text": "abc"}, timeout=300)
        assert_small_preview(first, GLYPHS)
        replies = previews_at_once(service, "CostlyMorx.ttf", "abc", CONCURRENT)
        peak = proc.peak_rss_kib()
        for reply in replies:
            assert_small_preview(reply, GLYPHS)
            assert reply.body == first.body
        # Freed memory goes back on the pool once each reply is out: wait
        # for it, with a deadline.
        at_rest = idle * 1.1 + CONCURRENT * TRIM_THRESHOLD_KIB
        settled = wait_until(lambda: proc.rss_kib() <= at_rest, timeout=10)
        after = proc.rss_kib()
        assert service.proc.poll() is None
    finally:
        service.stop()

    growth_mib = (peak - idle) / 1024
    bound_mib = CONCURRENT * size / MIB + WORK_MIB
    figures.update(file_size=size, glyphs=GLYPHS, preview_bytes=len(first.body), idle_mib=round(idle / 1024, 1),
                   peak_mib=round(peak / 1024, 1), growth_mib=round(growth_mib, 1),
                   after_mib=round(after / 1024, 1))
    if not SANITIZED:
        assert growth_mib <= bound_mib, f"peak resident memory grew by {growth_mib:.0f} MiB"
        assert settled, f"resident size {after} KiB after the previews, {idle} KiB at rest before"


def test_a_preview_past_the_budgets_is_refused(service, font_dirs):
    d = font_dirs.system
    # Each face a few hundred bytes and a table the subsetter copies whole,
    # of nothing.
    # 100 MiB of prep, read and copied three times, and 4 MiB for the
    # subsetter's plan fit; with the room to cut beside them, they do not.
    cf.beside_empty_table(d / "HugeTable.ttf", 100 * MIB)
    cf.beside_empty_table(d / "LongTable.ttf", PREVIEW_BYTES + MIB)
    needs = (4 * 100 * MIB + 4 * MIB + CUTTING_ROOM) // MIB + 1
    cases = [
        ("HugeTable.ttf", f"the preview of face 0 of {d}/HugeTable.ttf needs {needs} MiB of memory, "
                          f"more than the 512 MiB that all previews may hold at once"),
        ("LongTable.ttf", f"the preview of face 0 of {d}/LongTable.ttf would hold more than 16 MiB"),
    ]
    for fn, text in cases:
        reply = service.get("/font/preview", {"fn": fn, "text": "a"}, timeout=120)
        assert (reply.status, reply.body) == (500, (text + "\n").encode()), fn
    # The service goes on making previews.
    cf.beside_empty_table(d / "SmallTable.ttf", MIB)
    assert service.get("/font/preview", {"fn": "SmallTable.ttf", "text": "a"}).status == 200
