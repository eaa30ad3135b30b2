"""Load and fault tests against the real fixture bundle. The service, the
font directories and the fixture fonts come from the end-to-end tests'
helpers; what is added here is the process's own figures (threads,
descriptors, memory, bytes read) and the choice between the short runs of
`make test` and the long ones of `make soak` (FONTBRIDGE_SOAK=long)."""
import importlib.util
import os
import resource
import shutil
import subprocess
import threading
import time
import types
from pathlib import Path

import pytest

_E2E = Path(__file__).resolve().parents[1] / "e2e" / "conftest.py"
_spec = importlib.util.spec_from_file_location("e2e_conftest", _E2E)
e2e = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(e2e)

# The fixtures of the end-to-end tests, offered here under the same names.
service = e2e.service
fixtures = e2e.fixtures

BUILD = e2e.BUILD
VERSION_BODY = e2e.VERSION_BODY
LONG = os.environ.get("FONTBRIDGE_SOAK") == "long"
FIGURES = BUILD / "soak-figures.txt"


def _raise_descriptor_limit():
    """The client holds a thousand connections and the service, which
    inherits the limit, serves each on a descriptor of its own."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


_raise_descriptor_limit()


def pytest_configure(config):
    config.addinivalue_line("markers", "tsan: concurrent listing and download tests, also run under ThreadSanitizer")


def _empty(directory):
    if directory.is_symlink() or directory.is_file():
        directory.unlink()
    elif directory.exists():
        shutil.rmtree(directory)
    directory.mkdir(parents=True)


@pytest.fixture
def font_dirs():
    """The service's font directories, empty; emptied again afterwards, since
    some tests leave thousands of files or files of many GiB (sparse)."""
    root = e2e.FIXTURE_FONTS
    dirs = types.SimpleNamespace(user=root / "user", library=root / "library", system=root / "system")
    for d in vars(dirs).values():
        _empty(d)
    yield dirs
    for d in vars(dirs).values():
        _empty(d)


def build_option(name):
    """A boolean option of the build under test, from its CMake cache."""
    cache = BUILD / "CMakeCache.txt"
    if not cache.exists():
        return False
    for line in cache.read_text(errors="replace").splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1].strip().upper() in ("ON", "1", "TRUE", "YES")
    return False


SANITIZED = build_option("FONTBRIDGE_SANITIZE") or build_option("FONTBRIDGE_TSAN")


def pick(short, long):
    return long if LONG else short


class Process:
    """Figures of a running process, read from /proc."""

    def __init__(self, pid):
        self.dir = Path("/proc") / str(pid)

    def _status(self, key):
        for line in (self.dir / "status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
        raise KeyError(key)

    def threads(self):
        return self._status("Threads")

    def rss_kib(self):
        return self._status("VmRSS")

    def peak_rss_kib(self):
        """The most resident memory the process has had (VmHWM)."""
        return self._status("VmHWM")

    def fds(self):
        return len(os.listdir(self.dir / "fd"))

    def bytes_read(self):
        """Bytes the process asked read(2)-like calls for (rchar)."""
        for line in (self.dir / "io").read_text().splitlines():
            if line.startswith("rchar:"):
                return int(line.split()[1])
        raise KeyError("rchar")


@pytest.fixture
def proc(service):
    return Process(service.proc.pid)


def at_once(count, request):
    """Calls request() on count threads released together, and returns what
    each returned, in order; fails with every thread's exception."""
    barrier = threading.Barrier(count)
    results, failures = [None] * count, []

    def one(i):
        try:
            barrier.wait()
            results[i] = request()
        except Exception as e:  # reported below, with the others
            failures.append(f"{type(e).__name__}: {e}")

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    return results


def wait_until(predicate, timeout, step=0.05):
    """Polls predicate until it holds or timeout seconds pass; returns its
    last value."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


@pytest.fixture
def figures(request):
    """Records the figures of a test, one line per test, in the build's
    soak-figures.txt (and on standard output)."""
    recorded = {}
    yield recorded
    if recorded:
        line = f"{request.node.name} [{'long' if LONG else 'short'}" + \
               f"{', sanitized' if SANITIZED else ''}]: " + ", ".join(f"{k}={v}" for k, v in recorded.items())
        print(line)
        with open(FIGURES, "a", encoding="utf-8") as out:
            out.write(line + "\n")


def build_value(name, default):
    """A value of the build under test's CMake cache, or default."""
    cache = BUILD / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text(errors="replace").splitlines():
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return default


# The fixture bundle's time limits in seconds, as its build sets them: a
# request head must be whole this long after its first byte, and a
# connection waiting for a request is closed after this long.
HEAD_LIMIT = int(build_value("FONTBRIDGE_FIXTURE_HEAD_TIMEOUT_MS", "20000")) / 1000
IDLE_LIMIT = int(build_value("FONTBRIDGE_FIXTURE_IDLE_TIMEOUT_MS", "60000")) / 1000


def start_service_with_nofile(tmp_dir, nofile):
    """The fixture bundle started, as e2e's start_service does, under
    `prlimit --nofile=nofile` ("soft:hard")."""
    key = os.urandom(16)
    bundle = e2e.make_bundle(tmp_dir, key)
    stderr_path = Path(tmp_dir) / "stderr.txt"
    env = {k: v for k, v in os.environ.items() if k.startswith(("ASAN_", "UBSAN_", "LSAN_", "TSAN_"))}
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen(["prlimit", f"--nofile={nofile}", "--", str(e2e.executable(bundle))],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, env=env,
                                cwd=str(bundle.parent))
    return e2e.Service(bundle, key, proc, stderr_path).probe()


def descriptor_limit(pid):
    """The soft limit on open descriptors of process pid."""
    for line in (Path("/proc") / str(pid) / "limits").read_text().splitlines():
        if line.startswith("Max open files"):
            return int(line.split()[3])
    raise KeyError("Max open files")


def peak_rss_kib(pid):
    """VmHWM of process pid: the most memory it has held resident."""
    for line in (Path("/proc") / str(pid) / "status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise KeyError("VmHWM")
