"""Small files whose names a person reads (full name, typographic family
and style) are long, multiplied by "/font/faces":
a collection whose faces all stand on one table directory with such names
(tens of KiB each, as far as a name table reaches),
and a variable face of 65,535 named instances whose typographic family,
which completes each instance's FullName, is that long. Each lies beside
good fonts. Over one listing and then eight at once, the service's peak
resident memory grows by at most MAX_GROWTH_MIB and its threads come back
to what they were; the collection's faces are listed with the names they
fall back to, once their readable names together pass the native library's
bound, and the variable face, past its file's budget, adds nothing.
"/font/list" lists both files' faces. The long form (FONTBRIDGE_SOAK=long)
takes the collection to 16,384 faces."""
import io
import json
import shutil
import time

import pytest
from fontTools.ttLib import TTFont

import multiplying_fonts as mf
from conftest import SANITIZED, Process, at_once, e2e, pick, wait_until

GOOD = ("FixtureSans-Regular.ttf", "FixtureSans-Bold.ttf", "Trio.ttc", "variable/VarSans.ttf")
MAX_GROWTH_MIB = 96
CONCURRENT = 8
# Characters of the long names of one face together: in UTF-16 nearly all
# of the 64 KiB that a name table's offsets reach.
LONG_CHARACTERS = 30_000
# Name IDs: full name, typographic family, typographic subfamily.
FULL_NAME, TYPO_FAMILY, TYPO_SUBFAMILY = 4, 16, 17


def with_long_names(sfnt, ids, static=False):
    """The face in sfnt with a Windows record for each of ids, which share
    LONG_CHARACTERS ideographs; without its fvar when static."""
    font = TTFont(io.BytesIO(sfnt))
    for name_id in ids:
        font["name"].setName(chr(0x4E00 + name_id) * (LONG_CHARACTERS // len(ids)), name_id, 3, 1, 0x409)
    if static:
        del font["fvar"]
    out = io.BytesIO()
    font.save(out)
    return out.getvalue()


def long_names_collection(path, faces):
    face = mf.many_instances_font("Long Names", "LongNames-Regular", 0)
    path.write_bytes(mf.one_directory_collection(with_long_names(face, (FULL_NAME, TYPO_SUBFAMILY), static=True), faces))


def long_family_instances(path, instances):
    face = mf.many_instances_font("Long Family", "LongFamily-Regular", instances)
    path.write_bytes(with_long_names(face, (TYPO_FAMILY,)))


# name: (file name, writer, PostScript name in "/font/list", how many of its
# records "/font/faces" holds).
CASES = {
    "collection-of-long-names": ("LongNames.ttc", lambda p: long_names_collection(p, pick(2_048, 1 << 14)),
                                 "LongNames-Regular", pick(2_048, 0)),
    "long-family-of-many-instances": ("LongFamily.ttf", lambda p: long_family_instances(p, mf.MAX_INSTANCES),
                                      "LongFamily-Regular", 0),
}


def get_json(service, route):
    reply = service.get(route, timeout=600)
    assert reply.status == 200, reply
    items = json.loads(reply.body)
    assert isinstance(items, list) and all(isinstance(i, dict) for i in items)
    return items


def concurrent(service, route, count):
    return at_once(count, lambda: get_json(service, route))


@pytest.mark.parametrize("case", CASES)
def test_long_readable_names_beside_good_fonts(case, font_dirs, fixtures, tmp_path, figures):
    file_name, write, postscript, records = CASES[case]
    for name in GOOD:
        shutil.copyfile(fixtures / name, font_dirs.system / name.split("/")[-1])

    service = e2e.start_service(tmp_path)
    try:
        proc = Process(service.proc.pid)
        good = get_json(service, "/font/faces")
        path = font_dirs.user / file_name
        write(path)
        threads = proc.threads()
        before = proc.peak_rss_kib()
        start = time.monotonic()
        listings = [get_json(service, "/font/faces")] + concurrent(service, "/font/faces", CONCURRENT)
        elapsed = time.monotonic() - start
        after = proc.peak_rss_kib()
        threads_back = wait_until(lambda: proc.threads() == threads, 30)
        threads_now = proc.threads()
        listed = get_json(service, "/font/list")
        assert service.proc.poll() is None
    finally:
        service.stop()

    growth_mib = (after - before) / 1024
    figures.update(file_size=path.stat().st_size, listings=1 + CONCURRENT, listings_ms=round(1000 * elapsed),
                   peak_before_mib=round(before / 1024, 1), peak_after_mib=round(after / 1024, 1),
                   growth_mib=round(growth_mib, 1))
    if not SANITIZED:
        assert growth_mib <= MAX_GROWTH_MIB, f"peak resident memory grew by {growth_mib:.0f} MiB"
    assert threads_back, f"{threads_now} threads after the listings, {threads} before"
    for items in listings:
        own = [r for r in items if r["Path"] == str(path)]
        assert [r for r in items if r["Path"] != str(path)] == good
        assert len(own) == records
        for r in own:
            assert (r["StyleName"], r["FullName"]) == (r["Style"], f"{r['FamilyName']} {r['Style']}")
    assert postscript in {f["PostScript"] for f in listed}
