"""A thousand idle connections held open: a fresh signed request is still
answered, and once they close the service is back to its threads and
descriptors of before. The long run holds them past the service's time
limits, which close them first; the connection cap is above a thousand."""
import select
import socket
import time

from conftest import VERSION_BODY, pick, wait_until

IDLE = 1000


def readable(sock):
    """Whether the service has sent something on sock, or closed it."""
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(0))


def open_idle(port, count):
    """count connections; every other one has sent the start of a request
    and stopped there."""
    conns = []
    try:
        for i in range(count):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            if i % 2:
                sock.sendall(b"GET /font/version HTTP/1.1\r\nHo")
            conns.append(sock)
    except BaseException:
        for sock in conns:
            sock.close()
        raise
    return conns


def test_idle_connections_leave_the_service_responsive(service, proc, figures):
    assert service.get("/font/version").status == 200
    # The connection of that request may still be ending.
    time.sleep(0.5)
    threads0, fds0 = proc.threads(), proc.fds()
    rounds = pick(1, 3)
    hold = pick(1.0, 60.0)
    answered = []
    for _ in range(rounds):
        conns = open_idle(service.port, IDLE)
        try:
            # Every connection has its thread before the fresh request goes in.
            accepted = wait_until(lambda: proc.threads() >= threads0 + IDLE, 60)
            assert accepted, f"{proc.threads()} threads for {IDLE} connections (from {threads0})"
            peak_threads, peak_fds = proc.threads(), proc.fds()
            time.sleep(hold)
            closed = sum(1 for sock in conns if readable(sock))
            start = time.monotonic()
            reply = service.get("/font/version", timeout=10)
            answered.append(time.monotonic() - start)
            assert reply.status == 200 and reply.body == VERSION_BODY
        finally:
            for sock in conns:
                sock.close()
        back = wait_until(lambda: proc.threads() == threads0 and proc.fds() == fds0, 60)
        assert back, f"threads {proc.threads()} (was {threads0}), descriptors {proc.fds()} (was {fds0})"
    assert service.proc.poll() is None
    figures.update(connections=IDLE, rounds=rounds, threads_before=threads0, threads_held=peak_threads,
                   fds_before=fds0, fds_held=peak_fds, closed_by_service=closed,
                   fresh_request_ms=round(1000 * max(answered), 1),
                   threads_after=proc.threads(), fds_after=proc.fds())
