"""scripts/run-service, what `make run` ends with: it runs a bundle's service
in the foreground and says the port it answers on, which the service itself
never prints, or why it ended."""
import importlib.util
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
from contextlib import ExitStack
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("fontbridge_wire", SOURCE / "scripts" / "fontbridge_wire.py")
wire = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wire)
BUNDLE = Path(os.environ.get("FONTBRIDGE_BUILD", SOURCE / "build")) / "fontbridge.app"


@pytest.fixture
def bundle(tmp_path):
    """A copy of the build's bundle with a fresh key of its own."""
    if not (BUNDLE / "Contents" / "MacOS" / "fontbridge").is_file():
        pytest.fail(f"{BUNDLE} is not built")
    copy = tmp_path / "fontbridge.app"
    for part in ("MacOS/fontbridge", "Resources/libskia.so"):
        (copy / "Contents" / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(BUNDLE / "Contents" / part, copy / "Contents" / part)
    (copy / "Contents" / "Resources" / "signing.key").write_text(secrets.token_hex(16) + "\n")
    return copy


def start(bundle):
    env = {k: v for k, v in os.environ.items() if k.startswith(("PATH", "HOME", "ASAN_", "UBSAN_", "LSAN_"))}
    return subprocess.Popen([str(SOURCE / "scripts" / "run-service"), str(bundle)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def test_says_the_port_its_service_answers_on_and_ends_with_it(bundle):
    # A listener of another program on the first port: the service takes
    # the next, and the port said must be the service's own.
    with socket.create_server((wire.HOST, wire.PORTS[0])):
        run = start(bundle)
        try:
            line = run.stdout.readline()
            match = re.fullmatch(r"run: fontbridge (\S+) answers on http://127\.0\.0\.1:(\d+) \(pid (\d+)\); "
                                 r"Ctrl-C stops it\n", line)
            assert match, line + run.stderr.read() if run.poll() is not None else line
            version, port, pid = match.group(1), int(match.group(2)), int(match.group(3))
            assert port == wire.PORTS[1]
            key = wire.read_key(bundle / "Contents" / "Resources" / "signing.key")
            assert wire.fetch_json(key, port, "/font/version") == version
            # It restarts itself at its start, and keeps its name for ps and pgrep.
            assert Path(f"/proc/{pid}/comm").read_text() == "fontbridge\n"
        finally:
            run.send_signal(signal.SIGTERM)
            out, err = run.communicate(timeout=30)
    # The service ended with it; a stop asked for is no failure to report.
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    assert (out, err) == ("", "")


def test_says_why_when_every_port_is_held(bundle):
    with ExitStack() as held:
        for port in wire.PORTS:
            held.enter_context(socket.create_server((wire.HOST, port)))
        run = start(bundle)
        out, err = run.communicate(timeout=60)
    assert run.returncode == 0
    assert out == ""
    assert err == "run: fontbridge ended: none of its ports (31248, 32496, 34992, 39984, 49968) was free\n"
