"""The service under a descriptor limit of LIMIT, with idle connections
holding all but a few of its descriptors, from none to enough: every
listing is the whole listing or a 500 that names the shortage, never a
shorter 200, every download of an installed font is the file or such a
500, never "cannot find font", and every preview is the same preview or
such a 500."""
import importlib.util
import os
import re
import resource
import secrets
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import e2e, pick, wait_until

LIMIT = 256
FONTS = 30
PREVIEW_TEXT = "Pressure 0123"
# Below the font directories, so that a walk holds several directories open.
SUBDIRECTORIES = ("", "a", "a/b", "c", "c/d/e")
# The system's texts (glibc's strerror) for EMFILE, ENFILE and ENOMEM.
SHORTAGE = re.compile(rb"^[a-z]+ /[^\n]*: (Too many open files|Too many open files in system|Cannot allocate memory)\n$")

_MAKE_FIXTURES = e2e.SOURCE / "tests" / "fixtures" / "make_fixtures.py"
_spec = importlib.util.spec_from_file_location("make_fixtures", _MAKE_FIXTURES)
make_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(make_fixtures)


def install_fonts(font_dirs):
    """FONTS fonts of distinct names, spread over the three directories and
    their subdirectories, and two that cannot be read for their own reasons,
    which every listing skips. Returns {path: bytes} of the readable ones.

    The listing taken before the shortage meets their errors first: in a
    sanitized service, UBSan checks the type of an object it has not seen
    yet through a pipe, which a shortage would deny it."""
    roots = (font_dirs.user, font_dirs.library, font_dirs.system)
    (font_dirs.user / "Damaged.ttf").write_bytes(b"\0\1\0\0 not a font")
    os.symlink("Gone.ttf", font_dirs.library / "Dangling.ttf")
    installed = {}
    for i in range(FONTS):
        face = make_fixtures.simple(f"Pressure {i:02d}", f"Pressure{i:02d}-Regular")
        directory = roots[i % len(roots)] / SUBDIRECTORIES[i % len(SUBDIRECTORIES)]
        directory.mkdir(parents=True, exist_ok=True)
        path = directory / f"Pressure{i:02d}.ttf"
        path.write_bytes(make_fixtures.font_bytes(face.build()))
        installed[path] = path.read_bytes()
    return installed


def _limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


@pytest.fixture
def limited_service(tmp_path):
    """The fixture bundle run with soft and hard limit LIMIT, as prlimit
    --nofile=LIMIT would run it: the service cannot raise it."""
    key = secrets.token_bytes(16)
    bundle = e2e.make_bundle(tmp_path, key)
    stderr_path = tmp_path / "stderr.txt"
    env = {k: v for k, v in os.environ.items() if k.startswith(("ASAN_", "UBSAN_", "LSAN_", "TSAN_"))}
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen([str(e2e.executable(bundle))], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=err, env=env, cwd=str(bundle.parent), preexec_fn=_limit_descriptors)
    svc = e2e.Service(bundle, key, proc, stderr_path)
    try:
        yield svc.probe()
    finally:
        svc.stop()


def descriptors(svc):
    return len(list((Path("/proc") / str(svc.proc.pid) / "fd").iterdir()))


def hold_all_but_one(svc, held):
    """Opens idle connections until the service has one descriptor left, to
    accept the next request; fewer when the service closes connections of
    its own accord (a cap on connections)."""
    target = LIMIT - 1
    while descriptors(svc) < target:
        before = descriptors(svc)
        for _ in range(target - before):
            held.append(socket.create_connection(("127.0.0.1", svc.port), timeout=10))
        if not wait_until(lambda: descriptors(svc) >= target, 5) and descriptors(svc) <= before:
            return


def _open(sock):
    """Whether the service has neither closed nor answered the connection."""
    sock.setblocking(False)
    try:
        sock.recv(1, socket.MSG_PEEK)
    except BlockingIOError:
        return True
    except OSError:
        pass
    return False


def release_one(svc, held):
    """Closes held connections until the service has one descriptor more;
    those it closed itself free nothing."""
    before = descriptors(svc)
    while held:
        sock = held.pop()
        still_open = _open(sock)
        sock.close()
        if still_open and wait_until(lambda: descriptors(svc) < before, 5):
            return


def outcome(reply, expected):
    """'whole' or 'refused' for a sound reply; 'short' for a 200 with less
    than expected, 'not found' for a refusal that blames the font."""
    if reply.status == 200:
        return "whole" if reply.body == expected else "short"
    if reply.status == 500 and SHORTAGE.match(reply.body):
        return "refused"
    return "not found" if reply.body.startswith(b"cannot find font") else "other"


def test_descriptor_shortage_fails_whole_requests(limited_service, font_dirs, figures):
    svc = limited_service
    installed = install_fonts(font_dirs)
    whole = svc.get("/font/list")
    assert whole.status == 200 and whole.body.count(b'"PostScript"') == FONTS, whole
    by_name = {p.name: data for p, data in installed.items()}
    by_path = {str(p): data for p, data in installed.items()}
    names, paths = sorted(by_name), sorted(by_path)
    previews = {}
    for name in names:
        reply = svc.get("/font/preview", {"fn": name, "text": PREVIEW_TEXT})
        assert reply.status == 200, reply
        previews[name] = reply.body

    counts = {}
    failures = []
    held = []
    rounds = pick(1, 5)
    try:
        for _ in range(rounds):
            hold_all_but_one(svc, held)
            # From no descriptor left for the request's work to enough for
            # every walk and read at once.
            for step in range(64):
                for kind in ("list", "name", "path", "preview"):
                    if kind == "list":
                        reply, expected = svc.get("/font/list", timeout=30), whole.body
                    elif kind == "preview":
                        name = names[step % len(names)]
                        reply = svc.get("/font/preview", {"fn": name, "text": PREVIEW_TEXT}, timeout=30)
                        expected = previews[name]
                    elif kind == "name":
                        name = names[step % len(names)]
                        reply, expected = svc.get("/font/file", {"fn": name}, timeout=30), by_name[name]
                    else:
                        path = paths[step % len(paths)]
                        reply, expected = svc.get("/font/file", {"fn": path}, timeout=30), by_path[path]
                    got = outcome(reply, expected)
                    counts[f"{kind}_{got}"] = counts.get(f"{kind}_{got}", 0) + 1
                    if got not in ("whole", "refused"):
                        failures.append(f"{kind} at step {step}: {reply.status} {reply.body[:120]!r}")
                if not held:
                    break
                release_one(svc, held)
    finally:
        for sock in held:
            sock.close()
    assert svc.proc.poll() is None
    # Once the connections are gone, everything is whole again.
    assert svc.get("/font/list").body == whole.body
    figures.update(limit=LIMIT, fonts=FONTS, rounds=rounds, **{k.replace(' ', '_'): v for k, v in sorted(counts.items())})
    assert not failures, f"{len(failures)} unsound replies, e.g. {failures[:6]}"
