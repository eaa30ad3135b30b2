"""Font-named links in the font directories that lead to what is no font,
thousands of them in front of the one font a request names: to a key, to
a sparse file of many GiB, to /dev/zero, to a FIFO that no one writes, to a
directory, to nothing. The lookup passes over each at the cost of a look at
its first bytes and its table directory: the request gets the font behind
them, or the not-found text when there is none, reads bytes in proportion
to the links and not to what they lead to, and leaves the service with the
threads and descriptors it had; its peak memory grows by at most
MAX_GROWTH_MIB."""
import os
import shutil
import time

from conftest import SANITIZED, pick, wait_until

LINKS = pick(2_000, 20_000)
SPARSE = pick(4 << 30, 64 << 30)
# What judging one link may read: 512 bytes sniffed, then what the native
# library reads of a table directory before it gives up.
MAX_BYTES_PER_LINK = 4096
MAX_GROWTH_MIB = 16
KEY = b"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ==\n"


def targets(outside):
    """What the links lead to, none of it a font."""
    outside.mkdir()
    (outside / "id_rsa").write_bytes(KEY)
    sparse = outside / "sparse"
    sparse.touch()
    os.truncate(sparse, SPARSE)
    os.mkfifo(outside / "pipe")
    (outside / "folder").mkdir()
    return [outside / "id_rsa", sparse, "/dev/zero", outside / "pipe", outside / "folder", outside / "missing"]


def not_found(name):
    return ("cannot find font '" + name + "' in user or system directories\n").encode()


def test_a_search_passes_over_thousands_of_links_to_what_is_no_font(service, proc, font_dirs, fixtures,
                                                                    tmp_path, figures):
    leads_to = targets(tmp_path / "outside")
    for i in range(LINKS):
        link = font_dirs.user / f"d{i:05d}" / "Target.ttf"
        link.parent.mkdir()
        link.symlink_to(leads_to[i % len(leads_to)])
    font = font_dirs.system / "Target.ttf"
    shutil.copyfile(fixtures / "Tiny.ttf", font)
    assert service.get("/font/version").status == 200
    threads0, fds0, peak0 = proc.threads(), proc.fds(), proc.peak_rss_kib()

    # An exact match and a partial one, each behind every link; then none.
    rows = [("Target.ttf", font.read_bytes()), ("targ", font.read_bytes()), ("Target.ttf", None)]
    for i, (fn, body) in enumerate(rows):
        if body is None:
            font.unlink()
        read0, start = proc.bytes_read(), time.monotonic()
        reply = service.get("/font/file", {"fn": fn}, timeout=300)
        elapsed, read = time.monotonic() - start, proc.bytes_read() - read0
        if body is None:
            assert (reply.status, reply.body) == (500, not_found(fn))
        else:
            assert (reply.status, reply.body) == (200, body)
        assert read <= LINKS * MAX_BYTES_PER_LINK + len(body or b""), read
        figures[f"request{i}_bytes_read_per_link"] = read // LINKS
        figures[f"request{i}_ms"] = round(1000 * elapsed)

    assert wait_until(lambda: proc.threads() <= threads0 and proc.fds() <= fds0, 20), \
        (proc.threads(), threads0, proc.fds(), fds0)
    growth_mib = (proc.peak_rss_kib() - peak0) / 1024
    # A sanitizer's quarantine keeps what is freed: memory is no measure there.
    if not SANITIZED:
        assert growth_mib <= MAX_GROWTH_MIB
    assert service.proc.poll() is None
    figures.update(links=LINKS, sparse_gib=SPARSE >> 30, peak_growth_mib=round(growth_mib, 1))
