"""Font files that announce far more than they hold, each beside good fonts:
tables announcing 40 MiB each, a resource fork header on 128 MiB of nothing,
a collection announcing 600,000 faces, 2,500 faces of one 4,096-row
directory; two that reach the native library's file-wide bounds
(overlapping directories of 257 rows each, faces sharing long names); and
the most faces it reads, each with a directory of its own. Over one listing
and then eight at once, the service's peak resident memory grows by at most
MAX_GROWTH_MIB, and every listing is valid JSON listing the good fonts. The
long form (FONTBRIDGE_SOAK=long) takes each shape to the largest the library
reads: 4 GiB files, 16,000 faces of a 65,535-row directory."""
import json
import shutil
import time

import pytest

import hostile_fonts as hf
from conftest import SANITIZED, Process, at_once, e2e, pick

GOOD = ("FixtureSans-Regular.ttf", "FixtureSans-Bold.ttf", "Trio.ttc", "CffSans-Bold.otf")
GOOD_FACES = {"FixtureSans-Regular", "FixtureSans-Bold", "Trio-Light", "Trio-Regular", "Trio-Black", "CffSans-Bold"}
MAX_GROWTH_MIB = 96
CONCURRENT = 8
LARGEST = 0xFFFFFFFF  # the longest file the native library reads
MAX_FACES = 1 << 14  # the most faces it reads in one file

# name: (file name, writer, the hostile file's faces expected in the listing
# as {PostScript: Weight}).
CASES = {
    "none": (None, None, {}),
    "long-tables": ("LongTables.ttf",
                    lambda p: hf.long_tables(p, size=pick(40 * hf.MIB, LARGEST), announced=pick(40 * hf.MIB, LARGEST)),
                    {"HostileTables-Bold": 700}),
    "fork-on-nothing": ("Fork.ttf", lambda p: hf.fork_on_nothing(p, pick(128 * hf.MIB, LARGEST)), {}),
    "many-entries": ("Many.ttc", lambda p: hf.many_entries(p, pick(600_000, (LARGEST - 12) // 4)), {}),
    "shared-directory": ("Shared.ttc",
                         lambda p: hf.shared_directory(p, pick(2_500, 16_000), pick(4_096, 65_535)),
                         {"HostileShared-Regular": 400}),
    "overlapping-directories": ("Overlapping.ttc", lambda p: hf.overlapping_directories(p, MAX_FACES), {}),
    "shared-long-names": ("LongNames.ttc", lambda p: hf.shared_long_names(p, pick(200, 16_000)), {}),
    "distinct-faces": ("Distinct.ttc", lambda p: hf.distinct_faces(p, MAX_FACES), {"A": 400}),
}


def listing(service):
    reply = service.get("/font/list", timeout=600)
    assert reply.status == 200, reply
    faces = json.loads(reply.body)
    assert isinstance(faces, list) and all(isinstance(f, dict) for f in faces)
    return faces


def concurrent_listings(service, count):
    return at_once(count, lambda: listing(service))


@pytest.mark.parametrize("case", CASES)
def test_hostile_file_beside_good_fonts(case, font_dirs, fixtures, tmp_path, figures):
    file_name, write, hostile_faces = CASES[case]
    for name in GOOD:
        shutil.copyfile(fixtures / name, font_dirs.system / name)
    size = allocated = 0
    if write:
        path = font_dirs.user / file_name
        write(path)
        size, allocated = path.stat().st_size, hf.allocated_bytes(path)

    # A service of its own, so that its peak memory is this file's.
    service = e2e.start_service(tmp_path)
    try:
        proc = Process(service.proc.pid)
        before = proc.peak_rss_kib()
        start = time.monotonic()
        listings = [listing(service)] + concurrent_listings(service, CONCURRENT)
        elapsed = time.monotonic() - start
        after = proc.peak_rss_kib()
        assert service.proc.poll() is None
    finally:
        service.stop()

    growth_mib = (after - before) / 1024
    figures.update(file_size=size, allocated_bytes=allocated, listings=1 + CONCURRENT,
                   listings_ms=round(1000 * elapsed), peak_before_mib=round(before / 1024, 1),
                   peak_after_mib=round(after / 1024, 1), growth_mib=round(growth_mib, 1))
    if not SANITIZED:
        assert growth_mib <= MAX_GROWTH_MIB, f"peak resident memory grew by {growth_mib:.0f} MiB"
    for faces in listings:
        names = {f["PostScript"]: f for f in faces}
        assert GOOD_FACES <= set(names)
        listed = {ps: names[ps]["Weight"] for ps in names if ps not in GOOD_FACES}
        assert listed == hostile_faces
