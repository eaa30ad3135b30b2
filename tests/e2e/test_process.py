"""The process itself: these tests start services of their own, with no
other service of the suite running."""
import itertools
import secrets
from pathlib import Path

import pytest

from conftest import BUILD, Service, launch, make_bundle


def sanitized():
    cache = (BUILD / "CMakeCache.txt").read_text(errors="replace")
    return any(f"{option}:BOOL=ON" in cache for option in ("FONTBRIDGE_SANITIZE", "FONTBRIDGE_TSAN"))


def tunables_of(pid):
    """GLIBC_TUNABLES as the process at pid was started with it. glibc,
    reading it, leaves a NUL in place of each colon of the environment block
    the process started with, so the entries right after it that name
    tunables are its own."""
    entries = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    name = b"GLIBC_TUNABLES="
    for at, entry in enumerate(entries):
        if entry.startswith(name):
            parts = [entry[len(name):]]
            parts += itertools.takewhile(lambda e: e.startswith(b"glibc."), entries[at + 1:])
            return b":".join(parts).decode()
    return None


@pytest.mark.skipif(sanitized(), reason="a sanitizer's allocator reads no glibc tunables")
@pytest.mark.parametrize("given, running", [
    (None, "glibc.malloc.tcache_max=128"),
    ("glibc.malloc.arena_test=2", "glibc.malloc.arena_test=2:glibc.malloc.tcache_max=128"),
    # The caller's own choice stands.
    ("glibc.malloc.tcache_count=3", "glibc.malloc.tcache_count=3"),
])
def test_runs_afresh_once_with_small_thread_caches_keeping_the_given_tunables(tmp_path, given, running):
    key = secrets.token_bytes(16)
    bundle = make_bundle(tmp_path, key)
    stderr_path = tmp_path / "stderr.txt"
    extra = {} if given is None else {"GLIBC_TUNABLES": given}
    svc = Service(bundle, key, launch(bundle, stderr_path, extra), stderr_path).probe()
    try:
        # The same process, run afresh in place: what was started answers.
        assert tunables_of(svc.proc.pid) == running
        assert svc.get("/font/list").status == 200
    finally:
        svc.stop()
    assert svc.stderr() == ""
