"""Bad font files among good ones: cut at each table boundary, bytes changed
at random, a 10 GiB sparse file, symbolic-link loops and ten thousand files
in one directory. The listing stays 200, lists the good fonts, skips what it
cannot read, and reads no more than the files' directories and tables: the
bytes it reads follow the number of files, not their sizes."""
import json
import os
import shutil
import time

import pytest

from conftest import pick
from font_faults import mutations, truncations

GOOD = ("FixtureSans-Regular.ttf", "FixtureSans-Bold.ttf", "Trio.ttc", "CffSans-Bold.otf")
GOOD_FACES = {"FixtureSans-Regular", "FixtureSans-Bold", "Trio-Light", "Trio-Regular", "Trio-Black", "CffSans-Bold"}
DAMAGED = ("FixtureSans-Italic.ttf", "Twins.ttc", "CffSans-Regular.otf", "Escapes.ttf")
MANY = 10_000
HUGE = 10 << 30
LARGE = 3 << 30  # within what the native library takes


def listing(service):
    start = time.monotonic()
    reply = service.get("/font/list", timeout=600)
    elapsed = time.monotonic() - start
    assert reply.status == 200, reply
    faces = json.loads(reply.body)
    assert isinstance(faces, list)
    return faces, elapsed


def measured_listing(service, proc):
    before = proc.bytes_read()
    faces, elapsed = listing(service)
    return faces, elapsed, proc.bytes_read() - before


def postscript_names(faces):
    return {f["PostScript"] for f in faces}


def test_damaged_fonts_are_skipped(service, proc, font_dirs, fixtures, figures):
    for name in GOOD:
        shutil.copyfile(fixtures / name, font_dirs.system / name)
    written = 0
    for name in DAMAGED:
        data = (fixtures / name).read_bytes()
        stem, ext = os.path.splitext(name)
        for cut, part in truncations(data):
            (font_dirs.user / f"{stem}-cut{cut}{ext}").write_bytes(part)
            written += 1
        for i, bad in enumerate(mutations(data, seed=name, count=pick(50, 2000))):
            (font_dirs.library / f"{stem}-mut{i}{ext}").write_bytes(bad)
            written += 1
    faces, elapsed, read = measured_listing(service, proc)
    assert GOOD_FACES <= postscript_names(faces)
    assert service.proc.poll() is None
    figures.update(damaged_files=written, faces_listed=len(faces), listing_ms=round(1000 * elapsed),
                   bytes_read=read)


def test_huge_sparse_file_and_link_loops(service, proc, font_dirs, fixtures, figures):
    for name in GOOD:
        shutil.copyfile(fixtures / name, font_dirs.system / name)
    _, base_elapsed, base_read = measured_listing(service, proc)

    sparse = {font_dirs.user / "Huge.ttf": HUGE, font_dirs.user / "HugeFont.ttf": HUGE,
              font_dirs.user / "LargeFont.ttf": LARGE}
    try:
        # Nothing but holes, or a real font followed by holes.
        for path, size in sparse.items():
            if path.name == "Huge.ttf":
                path.touch()
            else:
                shutil.copyfile(fixtures / "FixtureSans-Italic.ttf", path)
            os.truncate(path, size)
        # Links that lead nowhere but back: to themselves, to each other, and
        # a directory that contains itself.
        os.symlink("Loop.ttf", font_dirs.library / "Loop.ttf")
        os.symlink("PingB.ttf", font_dirs.library / "PingA.ttf")
        os.symlink("PingA.ttf", font_dirs.library / "PingB.ttf")
        (font_dirs.library / "deep").mkdir()
        os.symlink("..", font_dirs.library / "deep" / "up")
        os.symlink(".", font_dirs.library / "self.ttf")

        faces, elapsed, read = measured_listing(service, proc)
        allocated = sum(p.stat().st_blocks * 512 for p in sparse)
    finally:
        for path in sparse:
            path.unlink(missing_ok=True)
    assert GOOD_FACES <= postscript_names(faces)
    # The font at the start of a 3 GiB file is read; of the 10 GiB ones,
    # too large for the library, nothing is.
    assert [f["FileName"] for f in faces if f["PostScript"] == "FixtureSans-Italic"] == ["LargeFont.ttf"]
    assert service.proc.poll() is None
    total = sum(sparse.values())
    # Twenty-three GiB of files more, of which the listing reads a few pages.
    assert read - base_read < 16 << 20, f"read {read} bytes for a listing of {total} bytes more"
    figures.update(sparse_bytes=total, allocated_bytes=allocated, base_listing_ms=round(1000 * base_elapsed),
                   listing_ms=round(1000 * elapsed), base_bytes_read=base_read, bytes_read=read,
                   faces_listed=len(faces))


def test_ten_thousand_files_in_one_directory(service, proc, font_dirs, fixtures, figures):
    many = font_dirs.library / "many"
    many.mkdir()
    source = fixtures / "FixtureSans-Regular.ttf"
    small_sizes = 0
    for i in range(MANY):
        os.link(source, many / f"F{i:05d}.ttf")
        small_sizes += source.stat().st_size
    shutil.copyfile(fixtures / "Trio.ttc", font_dirs.system / "Trio.ttc")
    faces, elapsed, read = measured_listing(service, proc)
    # Every copy holds the same face: the last one read is listed.
    paths = {f["PostScript"]: f["Path"] for f in faces}
    assert paths["FixtureSans-Regular"].endswith(f"/many/F{MANY - 1:05d}.ttf")
    assert {"Trio-Light", "Trio-Regular", "Trio-Black"} <= set(paths)
    # One of the ten thousand is still found by name.
    reply = service.get("/font/file", {"fn": f"F{MANY // 2:05d}.ttf"})
    assert reply.status == 200 and reply.body == source.read_bytes()
    figures.update(files=MANY, listing_ms=round(1000 * elapsed), bytes_read=read,
                   bytes_read_per_file=read // MANY, file_size=source.stat().st_size)
