"""Port choice: these tests start services of their own, with no other
service of the suite running."""
import contextlib
import secrets
import errno
import socket

from conftest import PORTS, launch, make_bundle, start_service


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
