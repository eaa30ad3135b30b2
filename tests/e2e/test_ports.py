"""Port choice: these tests start services of their own, with no other
service of the suite running. The suite runs where the five ports are its
own (tests/support/own-ports), so these are the service's real ports."""
import contextlib
import errno
import os
import secrets
import socket
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import OWN_PORTS, PORTS, launch, make_bundle, start_service


def hold_ports(ports):
    """Listening sockets on 127.0.0.1 for each port; closed on exit. A port
    that cannot be bound is held already, for the service as much as for us:
    three of them lie in the kernel's range for outgoing connections, where
    an earlier connection's TIME_WAIT may keep them for a minute."""
    stack = contextlib.ExitStack()
    for port in ports:
        sock = stack.enter_context(socket.socket())
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind(("127.0.0.1", port))
        except OSError as err:
            if err.errno != errno.EADDRINUSE:
                raise
            continue
        sock.listen()
    return stack


def test_first_free_port_is_taken(tmp_path):
    with hold_ports(PORTS[:1]):
        svc = start_service(tmp_path)
        try:
            assert svc.port == PORTS[1]
        finally:
            svc.stop()


def test_restart_takes_the_same_port_while_connections_close(tmp_path):
    svc = start_service(tmp_path / "first")
    try:
        assert svc.port == PORTS[0]
        # The service closes these connections itself, so their ends on its
        # port linger in TIME_WAIT when it stops.
        for _ in range(3):
            svc.raw(f"GET {svc.url('/font/version')} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    finally:
        svc.stop()
    again = start_service(tmp_path / "second")
    try:
        assert again.port == PORTS[0]
    finally:
        again.stop()


def test_all_ports_taken_exits_quietly(tmp_path):
    bundle = make_bundle(tmp_path, secrets.token_bytes(16))
    with hold_ports(PORTS):
        proc = launch(bundle, tmp_path / "stderr.txt")
        out, _ = proc.communicate(timeout=10)
    assert proc.returncode == 0
    assert out == b""
    assert (tmp_path / "stderr.txt").read_bytes() == b""


def test_a_service_that_finds_every_port_held_names_the_way_out(tmp_path):
    with hold_ports(PORTS):
        with pytest.raises(RuntimeError) as failed:
            start_service(tmp_path)
    assert "service exited with 0" in str(failed.value)
    assert "held by another process" in str(failed.value) and "tests/support/own-ports" in str(failed.value)


def test_own_ports_gives_a_command_the_five_ports_while_others_hold_them(tmp_path):
    """What lets the suites pass beside an installed service: with the five
    ports held here, a command run through own-ports finds all five free,
    and the service it starts takes the first."""
    child = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from conftest import held_ports, start_service
        assert held_ports() == [], held_ports()
        svc = start_service({str(tmp_path)!r})
        print(svc.port, svc.get("/font/version").status)
        svc.stop()
    """)
    with hold_ports(PORTS):
        done = subprocess.run([sys.executable, str(OWN_PORTS), sys.executable, "-c", child],
                              env=os.environ, capture_output=True, text=True, timeout=60)
    if "is allowed here" in done.stderr:
        pytest.skip(done.stderr.strip())
    assert (done.returncode, done.stdout) == (0, f"{PORTS[0]} 200\n"), done.stderr
    assert done.stderr == ""
