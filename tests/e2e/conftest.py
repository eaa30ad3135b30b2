"""Runs the real fixture bundle from a temporary directory, with a fresh key,
and talks to it over sockets the way a client does."""
import errno
import http.client
import importlib.util
import os
import secrets
import shutil
import socket
import subprocess
import sys
import time
import types
import urllib.parse
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("FONTBRIDGE_BUILD", SOURCE / "build"))
FIXTURE_BUNDLE = BUILD / "fixture" / "fontbridge.app"
FIXTURE_FONTS = BUILD / "fixture-fonts"
OWN_PORTS = SOURCE / "tests" / "support" / "own-ports"


def _load_wire():
    """scripts/fontbridge_wire.py, loaded once however many conftests ask."""
    if "fontbridge_wire" not in sys.modules:
        spec = importlib.util.spec_from_file_location("fontbridge_wire", SOURCE / "scripts" / "fontbridge_wire.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules["fontbridge_wire"] = module
    return sys.modules["fontbridge_wire"]


wire = _load_wire()
PORTS = wire.PORTS
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "ThreadSanitizer")


def _build_version():
    """The version the build under test answers: ctest passes it in
    FONTBRIDGE_VERSION; run without ctest (make soak, make test-tsan), it is
    read from the build's CMake cache, where the top CMakeLists.txt keeps it."""
    if "FONTBRIDGE_VERSION" in os.environ:
        return os.environ["FONTBRIDGE_VERSION"]
    cache = BUILD / "CMakeCache.txt"
    for line in cache.read_text(errors="replace").splitlines():
        if line.startswith("FONTBRIDGE_VERSION:"):
            return line.split("=", 1)[1]
    raise RuntimeError(f"FONTBRIDGE_VERSION is neither in the environment nor in {cache}")


# The body of a successful "/font/version": the version as a JSON string.
VERSION_BODY = ('"' + _build_version() + '"').encode()


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names; repeated names joined by ", "
        self.body = body

    def __repr__(self):
        return f"<Response {self.status} {self.headers} {self.body[:200]!r}>"


signed_params = wire.sign


def held_ports():
    """The service's ports that something here listens on already."""
    held = []
    for port in PORTS:
        with socket.socket() as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                sock.bind((wire.HOST, port))
            except OSError as err:
                if err.errno == errno.EADDRINUSE:
                    held.append(port)
    return held


class Service:
    """One running bundle. The port is found by probing, as a client would."""

    def __init__(self, bundle, key, proc, stderr_path):
        self.bundle = bundle
        self.key = key
        self.proc = proc
        self.stderr_path = stderr_path
        self.port = None

    def sign(self, path, t=None, r=None):
        return signed_params(self.key, path, t, r)

    def url(self, path, params=None, signed=True):
        query = []
        if signed:
            query += list(self.sign(path).items())
        if params:
            query += list(params.items()) if isinstance(params, dict) else list(params)
        return path + ("?" + urllib.parse.urlencode(query) if query else "")

    def get(self, path, params=None, signed=True, method="GET", headers=None, timeout=30):
        conn = http.client.HTTPConnection(wire.HOST, self.port, timeout=timeout)
        try:
            conn.request(method, self.url(path, params, signed), headers=headers or {})
            reply = conn.getresponse()
            body = reply.read()
            merged = {}
            for name, value in reply.getheaders():
                name = name.lower()
                merged[name] = merged[name] + ", " + value if name in merged else value
            return Response(reply.status, merged, body)
        finally:
            conn.close()

    def raw(self, data, timeout=10, until_close=True):
        """Sends raw bytes and returns everything read until the peer closes
        (or the timeout passes when until_close is False)."""
        with socket.create_connection((wire.HOST, self.port), timeout=timeout) as sock:
            sock.sendall(data)
            chunks = []
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
            except socket.timeout:
                if until_close:
                    raise
            return b"".join(chunks)

    def stderr(self):
        return Path(self.stderr_path).read_text(errors="replace")

    def probe(self, deadline=20.0):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError(f"service exited with {self.proc.returncode}: {self.stderr()}"
                                   + self._why_it_exited())
            port = wire.probe(self.key)
            if port is not None:
                self.port = port
                return self
            time.sleep(0.05)
        raise RuntimeError("service did not answer on any port: " + self.stderr())

    def _why_it_exited(self):
        # A service that finds every port taken ends quietly with status 0.
        held = held_ports() if self.proc.returncode == 0 else []
        if held != list(PORTS):
            return ""
        return (f"every port of the service ({', '.join(map(str, PORTS))}) is held by another process here: "
                f"run the tests through {OWN_PORTS.relative_to(SOURCE)}, which gives them ports of their own")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        reports = [m for m in SANITIZER_MARKS if m in self.stderr()]
        assert not reports, "sanitizer report from the service:\n" + self.stderr()


def make_bundle(tmp_dir, key=None):
    """Copies the fixture bundle into tmp_dir and writes a key (hex) unless
    key is None. Returns the bundle path."""
    bundle = Path(tmp_dir) / "fontbridge.app"
    shutil.copytree(FIXTURE_BUNDLE, bundle, symlinks=True)
    keyfile = bundle / "Contents" / "Resources" / "signing.key"
    if keyfile.exists():
        keyfile.unlink()
    if key is not None:
        keyfile.write_text(key.hex() + "\n")
        keyfile.chmod(0o600)
    return bundle


def executable(bundle):
    return Path(bundle) / "Contents" / "MacOS" / "fontbridge"


def launch(bundle, stderr_path, env_extra=None):
    """Starts the bundle's executable with no arguments and a bare
    environment, and env_extra in it."""
    env = {k: v for k, v in os.environ.items() if k.startswith(("ASAN_", "UBSAN_", "LSAN_", "TSAN_"))}
    env.update(env_extra or {})
    with open(stderr_path, "wb") as err:
        return subprocess.Popen([str(executable(bundle))], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err, env=env, cwd=str(bundle.parent))


def start_service(tmp_dir):
    key = secrets.token_bytes(16)
    bundle = make_bundle(tmp_dir, key)
    stderr_path = Path(tmp_dir) / "stderr.txt"
    return Service(bundle, key, launch(bundle, stderr_path), stderr_path).probe()


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    svc = start_service(tmp_path_factory.mktemp("service"))
    yield svc
    svc.stop()


@pytest.fixture
def font_dirs():
    dirs = types.SimpleNamespace(user=FIXTURE_FONTS / "user", library=FIXTURE_FONTS / "library",
                                 system=FIXTURE_FONTS / "system")
    for d in (dirs.user, dirs.library, dirs.system):
        if d.is_symlink() or d.is_file():
            d.unlink()
        elif d.exists():
            shutil.rmtree(d)
        d.mkdir(parents=True)
    return dirs


@pytest.fixture(scope="session")
def fixtures(tmp_path_factory):
    out = tmp_path_factory.mktemp("fixtures")
    subprocess.run([sys.executable, str(SOURCE / "tests" / "fixtures" / "make_fixtures.py"), str(out)],
                   check=True)
    return out
