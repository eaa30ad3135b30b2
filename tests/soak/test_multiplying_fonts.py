"""Small files that multiply "/font/faces": a variable face of 65,535 named
instances, five of them, and collections whose faces all stand on one such
face's table directory. Each lies beside good fonts. Over one listing and
then eight at once, the service's peak resident memory grows by at most
MAX_GROWTH_MIB, its threads come back to what they were, and every
listing is the good fonts' own, whole: past its budget a file adds
nothing. What is left of the growth is the reader's, which "/font/list"
pays alike.
"/font/list" still lists the crafted files' faces. The short form takes
the collections to fewer faces and instances than the long form
(FONTBRIDGE_SOAK=long), which takes them to 16,384 faces of 65,535."""
import json
import shutil
import time

import pytest

import multiplying_fonts as mf
from conftest import SANITIZED, Process, at_once, e2e, pick, wait_until

GOOD = ("FixtureSans-Regular.ttf", "FixtureSans-Bold.ttf", "Trio.ttc", "variable/VarSans.ttf", "variable/VarTrio.ttc")
MAX_GROWTH_MIB = 96
CONCURRENT = 8

# name: (file names, writer of one file, the PostScript names its faces
# have in "/font/list").
CASES = {
    "many-instances": (("ManyInstances.ttf",), lambda p: mf.many_instances(p, mf.MAX_INSTANCES),
                       {"ManyInstances-Regular"}),
    "five-files-of-many-instances": (
        tuple(f"ManyInstances{k}.ttf" for k in range(5)),
        lambda p: mf.many_instances(p, mf.MAX_INSTANCES, family=f"Many Instances {p.stem}",
                                    postscript=f"{p.stem}-Regular"),
        {f"ManyInstances{k}-Regular" for k in range(5)}),
    "collection-on-one-directory": (
        ("SharedInstances.ttc",), lambda p: mf.shared_variable_directory(p, 32, pick(8_192, mf.MAX_INSTANCES)),
        {"SharedInstances-Regular"}),
    "large-collection-on-one-directory": (
        ("ManySharedInstances.ttc",),
        lambda p: mf.shared_variable_directory(p, pick(1_024, 1 << 14), pick(256, mf.MAX_INSTANCES)),
        {"SharedInstances-Regular"}),
}


def get_json(service, route):
    reply = service.get(route, timeout=600)
    assert reply.status == 200, reply
    items = json.loads(reply.body)
    assert isinstance(items, list) and all(isinstance(i, dict) for i in items)
    return items, len(reply.body)


def concurrent(service, route, count):
    return at_once(count, lambda: get_json(service, route))


@pytest.mark.parametrize("case", CASES)
def test_multiplying_file_beside_good_fonts(case, font_dirs, fixtures, tmp_path, figures):
    file_names, write, listed = CASES[case]
    for name in GOOD:
        shutil.copyfile(fixtures / name, font_dirs.system / name.split("/")[-1])

    # A service of its own, so that its peak memory is this case's.
    service = e2e.start_service(tmp_path)
    try:
        proc = Process(service.proc.pid)
        good, _ = get_json(service, "/font/faces")
        for name in file_names:
            write(font_dirs.user / name)
        size = sum((font_dirs.user / name).stat().st_size for name in file_names)
        threads = proc.threads()
        before = proc.peak_rss_kib()
        start = time.monotonic()
        listings = [get_json(service, "/font/faces")] + concurrent(service, "/font/faces", CONCURRENT)
        elapsed = time.monotonic() - start
        after = proc.peak_rss_kib()
        threads_back = wait_until(lambda: proc.threads() == threads, 30)
        threads_now = proc.threads()
        faces, _ = get_json(service, "/font/list")
        assert service.proc.poll() is None
    finally:
        service.stop()

    growth_mib = (after - before) / 1024
    figures.update(file_size=size, files=len(file_names), reply_bytes=listings[0][1], listings=1 + CONCURRENT,
                   listings_ms=round(1000 * elapsed), peak_before_mib=round(before / 1024, 1),
                   peak_after_mib=round(after / 1024, 1), growth_mib=round(growth_mib, 1))
    if not SANITIZED:
        assert growth_mib <= MAX_GROWTH_MIB, f"peak resident memory grew by {growth_mib:.0f} MiB"
    assert threads_back, f"{threads_now} threads after the listings, {threads} before"
    for items, _ in listings:
        assert items == good
    assert listed <= {f["PostScript"] for f in faces}
