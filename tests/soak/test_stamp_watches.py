"""Directories with fonts made and removed, round after round, between
stamps: the service's watches follow the tree and come back to what the
tree needs, so none is left behind for a directory that is gone, and its
threads and memory come back to their bounds."""
import json
import os
import shutil

from conftest import pick, wait_until

DIRECTORIES = 40  # a round's directories, each with a font in it


def watches(pid):
    """The inotify watches the process holds, from its descriptors' fdinfo."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:inotify":
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                count += sum(1 for line in info if line.startswith("inotify wd:"))
        except OSError:
            continue  # closed meanwhile
    return count


def stamp(service):
    reply = service.get("/font/stamp")
    assert reply.status == 200, reply
    return json.loads(reply.body)


def test_watches_follow_directories_made_and_removed(service, proc, font_dirs, fixtures, figures):
    font = (fixtures / "FixtureSans-Regular.ttf").read_bytes()
    (font_dirs.user / "Kept.ttf").write_bytes(font)
    empty = stamp(service)
    base_watches = watches(service.proc.pid)
    base_threads, base_fds = proc.threads(), proc.fds()
    assert base_watches > 0

    rounds = pick(20, 400)
    most = 0
    for i in range(rounds):
        for k in range(DIRECTORIES):
            d = font_dirs.library / f"round-{i}" / f"part-{k // 8}" / f"dir-{k}"
            d.mkdir(parents=True)
            (d / f"F{k}.ttf").write_bytes(font)
        full = stamp(service)
        assert full != empty
        most = max(most, watches(service.proc.pid))
        shutil.rmtree(font_dirs.library / f"round-{i}")
        assert stamp(service) == empty, i
        assert watches(service.proc.pid) == base_watches, i

    # Each round's directories, their parts and the round itself, at most.
    assert most <= base_watches + DIRECTORIES + DIRECTORIES // 8 + 1
    back = wait_until(lambda: proc.threads() <= base_threads and proc.fds() <= base_fds, 30)
    assert back, f"threads {proc.threads()} (was {base_threads}), descriptors {proc.fds()} (was {base_fds})"
    assert proc.peak_rss_kib() < 64 * 1024
    figures.update(rounds=rounds, watches_at_rest=base_watches, most_watches=most,
                   threads=proc.threads(), peak_rss_kib=proc.peak_rss_kib())
