"""The synthetic libraries of --scale N: N unique faces made from the
corpus's single-face files, laid out as a designer's collections are."""
import logging
import math
import multiprocessing
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

from corpus import font_directories, font_files
from paths import OUT, SCALE_COPIES, SCALE_LIBRARY
from processes import say

# Copies of the corpus's single-face files, each with every family and
# PostScript name made its own, kept once in SCALE_COPIES; the library of N
# faces, build/bench/scale-N, is hard links to the first N copies laid out
# in nested directories, so that libraries of several sizes share both the
# disk and the page cache. The scale bundle's one font directory is the link
# SCALE_LIBRARY, pointed at the library being measured.
SCALE_SOURCE_LIMIT = 1 << 20
# The directories of a library hold 9 to 1,765 files, spread evenly on a log
# scale, as a designer's collections do.
SCALE_DIRECTORY_FILES = (9, 1765)


def scale_tag(k):
    return f"S{k:06d}"


def scale_source_ok(path):
    """Whether path can serve as a source: one face, a name table, at most
    SCALE_SOURCE_LIMIT bytes."""
    from fontTools.ttLib import TTFont
    try:
        if os.path.getsize(path) > SCALE_SOURCE_LIMIT:
            return False
        with TTFont(path, lazy=True) as font:
            return font.sfntVersion != "ttcf" and "name" in font and "head" in font
    except Exception:  # any file fontTools cannot read is no source
        return False


def default_signals():
    """In a worker process: the signals' own actions, not the bench's, which
    would keep a worker alive when its pool ends it."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)
    # fontTools' notes on odd but harmless values of the corpus's files.
    logging.getLogger("fontTools").setLevel(logging.ERROR)


def worker_pool(workers):
    return multiprocessing.get_context("fork").Pool(workers, initializer=default_signals)


def scale_sources(workers):
    paths = [p for p in font_files(font_directories()) if p.lower().endswith((".ttf", ".otf"))]
    with worker_pool(workers) as pool:
        ok = pool.map(scale_source_ok, paths, chunksize=16)
    sources = sorted(p for p, good in zip(paths, ok) if good)
    if not sources:
        sys.exit("bench: no single-face font files of at most 1 MiB in the corpus")
    return sources


def scale_copy(task):
    """Writes copy k of source: the source with its family names (1, 16, 21)
    and full and unique names (3, 4) suffixed by the copy's tag and its
    PostScript name (6) prefixed by it, so no two copies share a name."""
    from fontTools.ttLib import TTFont
    k, source, dest = task
    tag = scale_tag(k)
    with TTFont(source, lazy=True) as font:
        for record in font["name"].names:
            try:
                text = record.toUnicode()
            except UnicodeDecodeError:
                continue
            if record.nameID in (1, 3, 4, 16, 21):
                record.string = f"{text} {tag}"
            elif record.nameID == 6:
                record.string = tag + text
        partial = dest.with_name(dest.name + ".partial")
        font.save(str(partial), reorderTables=False)
    os.replace(partial, dest)


def scale_layout(n):
    """The library's directories as (relative path, file count), n files in
    all, the same for the same n."""
    rng = random.Random(n)
    low, high = SCALE_DIRECTORY_FILES
    sizes = []
    while sum(sizes) < n:
        sizes.append(min(n - sum(sizes), round(math.exp(rng.uniform(math.log(low), math.log(high))))))
    layout = []
    for i, size in enumerate(sizes):
        # Collections of one to three families, some families split again.
        parts = [f"collection-{i // 3:03d}", f"family-{i:03d}"]
        if i % 4 == 3:
            parts.append("static")
        layout.append(("/".join(parts), size))
    return layout


def make_scale_library(n, workers):
    """build/bench/scale-n, made once by workers processes; returns its path."""
    library = OUT / f"scale-{n}"
    complete = library / ".complete"
    sources = scale_sources(workers)
    manifest = "\n".join(sources) + "\n"
    SCALE_COPIES.mkdir(parents=True, exist_ok=True)
    kept = SCALE_COPIES / "sources.txt"
    if kept.exists() and kept.read_text() != manifest:
        # Another corpus: copies and libraries made from the old one go.
        say("the corpus changed; making the synthetic libraries again")
        for old in list(OUT.glob("scale-[0-9]*")) + [SCALE_COPIES]:
            subprocess.run(["rm", "-rf", str(old)], check=True)
        SCALE_COPIES.mkdir(parents=True)
    kept.write_text(manifest)
    if complete.exists():
        return library

    def copy_path(k):
        return SCALE_COPIES / (f"{k:06d}" + Path(sources[k % len(sources)]).suffix.lower())

    tasks = [(k, sources[k % len(sources)], copy_path(k)) for k in range(n) if not copy_path(k).exists()]
    if tasks:
        say(f"writing {len(tasks)} copies of {len(sources)} corpus files for scale-{n}, "
            f"{workers} processes")
        start = time.monotonic()
        with worker_pool(workers) as pool:
            for done, _ in enumerate(pool.imap_unordered(scale_copy, tasks, chunksize=32), 1):
                if done % 5000 == 0:
                    say(f"  {done} of {len(tasks)}")
        say(f"copies written in {time.monotonic() - start:.0f} s")
    partial = OUT / f"scale-{n}.partial"
    subprocess.run(["rm", "-rf", str(partial), str(library)], check=True)
    k = 0
    for directory, count in scale_layout(n):
        (partial / directory).mkdir(parents=True)
        for _ in range(count):
            stem = Path(sources[k % len(sources)]).stem
            os.link(copy_path(k), partial / directory / f"{stem}-{scale_tag(k)}{copy_path(k).suffix}")
            k += 1
    os.replace(partial, library)
    complete.write_text(f"{n}\n")
    return library


def point_scale_library(library):
    """Points the scale bundle's font directory at library, atomically."""
    link = SCALE_LIBRARY.with_name(SCALE_LIBRARY.name + ".new")
    if link.is_symlink():
        link.unlink()
    link.symlink_to(library.name)
    os.replace(link, SCALE_LIBRARY)

