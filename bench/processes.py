"""The processes the bench builds, starts and watches: where each runs,
the builds, the service and nginx, and what /proc says of a process."""
import dataclasses
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import fontbridge_wire as wire

from paths import (BUNDLE, FLOOR_BUILD, KEY_FILE, OUT, PAIRINGS_FILE, RELEASE, ROOT, SCALE_BUNDLE,
                   SCALE_LIBRARY, SCALE_RELEASE)


def say(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def run_checked(argv, what, **kwargs):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.exit(f"bench: {what} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


class Processes:
    """Every process the bench starts, stopped last-started first on exit,
    whatever ends the bench."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kwargs):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
        self.procs.append(proc)
        return proc

    def stop_all(self):
        while self.procs:
            proc = self.procs.pop()
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


@dataclasses.dataclass(frozen=True)
class Placement:
    """Where the measured programs run (servers: the service, the floor and
    the peers) and where their clients do (this driver and wrk), among the
    processors the bench may use (everywhere)."""
    everywhere: tuple
    servers: tuple
    clients: tuple

    @classmethod
    def of(cls, cores=None):
        """All processors for all, or the servers on the first cores of them
        and the clients on the rest."""
        everywhere = tuple(sorted(os.sched_getaffinity(0)))
        if cores is None or cores == len(everywhere):
            return cls(everywhere, everywhere, everywhere)
        return cls(everywhere, everywhere[:cores], everywhere[cores:])

    @property
    def cores(self):
        return len(self.servers)

    @property
    def narrowed(self):
        return self.servers != self.everywhere

    def on_servers(self, argv):
        """argv run on the servers' processors, when they are not all of them."""
        if not self.narrowed:
            return list(argv)
        return ["taskset", "-c", cpu_list(self.servers)] + list(argv)

    def report(self, stem):
        """The report's path: its cores in its name when they are not all."""
        return OUT / (f"{stem}-{self.cores}cores.md" if self.narrowed else f"{stem}.md")


# ---------------------------------------------------------------- builds

def build_release(place):
    say("building the release bundle in build/bench/release")
    run_checked(["cmake", "-S", str(ROOT), "-B", str(RELEASE), "-DCMAKE_BUILD_TYPE=Release",
                 "-DFONTBRIDGE_TESTS=OFF", "-DFONTBRIDGE_BUNDLE_STATE=ON"], "configuring the release build")
    run_checked(["cmake", "--build", str(RELEASE), "-j", str(len(place.everywhere))], "building the release bundle")
    return make_key(KEY_FILE, "making the signing key")


def pair_site(origin):
    """Pairs origin with a fresh key in the release bundle's own pairings
    file, written before the service starts as the service writes it, and
    returns the key."""
    key = os.urandom(16)
    PAIRINGS_FILE.parent.mkdir(mode=0o700, exist_ok=True)
    PAIRINGS_FILE.parent.chmod(0o700)
    fd = os.open(PAIRINGS_FILE, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f"{origin} {key.hex()} {int(time.time())}\n")
    return key


def build_scale_release(place):
    """The bundle whose one font directory is the link SCALE_LIBRARY."""
    say("building the scale bundle in build/bench/scale-release")
    run_checked(["cmake", "-S", str(ROOT), "-B", str(SCALE_RELEASE), "-DCMAKE_BUILD_TYPE=Release",
                 "-DFONTBRIDGE_TESTS=OFF", f"-DFONTBRIDGE_FONT_DIRS={SCALE_LIBRARY}/"],
                "configuring the scale build")
    run_checked(["cmake", "--build", str(SCALE_RELEASE), "-j", str(len(place.everywhere))],
                "building the scale bundle")
    return make_key(SCALE_BUNDLE / "Contents" / "Resources" / "signing.key", "making the scale bundle's key")


def make_key(key_file, what):
    run_checked([str(ROOT / "scripts" / "make-key"), str(key_file)], what)
    try:
        return wire.read_key(key_file)
    except (OSError, ValueError) as err:
        sys.exit(f"bench: {what}: {err}")


def build_floor(place):
    say("building the floor program in build/bench/floor")
    run_checked(["cmake", "-S", str(ROOT / "bench" / "floor"), "-B", str(FLOOR_BUILD),
                 "-DCMAKE_BUILD_TYPE=Release"], "configuring the floor program")
    run_checked(["cmake", "--build", str(FLOOR_BUILD), "-j", str(len(place.everywhere))], "building the floor program")
    return FLOOR_BUILD / "floor"


# ---------------------------------------------------------------- the service

def start_service(procs, place, key, bundle=BUNDLE):
    """Starts the bundle and returns (process, port): the port is the one
    that answers the bundle's key, found as a client finds it. Ports held
    by other services, which refuse this key, are passed over; one that
    accepts the key before the bundle starts is a service left running
    with it, which the bench would measure in its place, so the bench
    stops there."""
    held = wire.probe(key)
    if held is not None:
        sys.exit(f"bench: a service with the key of {bundle.parent.relative_to(ROOT)} already answers on port "
                 f"{held} (a bench left running?); stop it first")
    say(f"starting the bundle in {bundle.parent.relative_to(ROOT)}")
    stderr_path = OUT / "service.stderr"
    with open(stderr_path, "wb") as err:
        proc = procs.start(place.on_servers([str(bundle / "Contents" / "MacOS" / "fontbridge")]),
                           stdout=subprocess.DEVNULL, stderr=err, env={}, cwd=str(bundle.parent))
    end = time.monotonic() + 20
    while time.monotonic() < end:
        if proc.poll() is not None:
            said = stderr_path.read_text(errors="replace").strip()
            sys.exit(f"bench: the service exited with {proc.returncode}{ports_note()}" + (f": {said}" if said else ""))
        port = wire.probe(key)
        if port is not None:
            return proc, port
        time.sleep(0.05)
    sys.exit(f"bench: the service answered on none of its ports{ports_note()}")


def held_ports():
    """The service's ports that another socket holds now."""
    held = []
    for port in wire.PORTS:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((wire.HOST, port))
            except OSError:
                held.append(port)
    return held


def ports_note():
    """Why the service may have found no port, when the ports say so."""
    held = held_ports()
    if len(held) < len(wire.PORTS):
        return ""
    return (f" (each of its ports, {', '.join(map(str, held))}, is held by another process: free one, or run "
            "the bench where the ports are its own, by tests/support/own-ports bench/run)")


def stop_service(proc):
    proc.terminate()
    proc.wait(10)


# ---------------------------------------------------------------- nginx

def nginx_config(directory, port, root):
    directory.mkdir(parents=True, exist_ok=True)
    temp = {name: directory / name for name in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")}
    for path in temp.values():
        path.mkdir(exist_ok=True)
    conf = directory / "nginx.conf"
    conf.write_text(f"""daemon off;
worker_processes 1;
pid {directory}/nginx.pid;
error_log {directory}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  types {{ font/collection ttc; font/ttf ttf; font/otf otf; }}
  client_body_temp_path {temp['client_body']};
  proxy_temp_path {temp['proxy']};
  fastcgi_temp_path {temp['fastcgi']};
  uwsgi_temp_path {temp['uwsgi']};
  scgi_temp_path {temp['scgi']};
  server {{
    listen {wire.HOST}:{port};
    root {root};
    location / {{ }}
  }}
}}
""")
    return conf


def free_loopback_port():
    with socket.socket() as s:
        s.bind((wire.HOST, 0))
        return s.getsockname()[1]


def start_nginx(procs, root, cpu):
    """nginx serving root on a free loopback port, on processor cpu;
    returns the port."""
    directory = OUT / "nginx"
    port = free_loopback_port()
    conf = nginx_config(directory, port, root)
    proc = procs.start(["nginx", "-p", str(directory), "-e", str(directory / "error.log"), "-c", str(conf)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    end = time.monotonic() + 10
    while time.monotonic() < end:
        if proc.poll() is not None:
            sys.exit("bench: nginx exited: " + (directory / "error.log").read_text(errors="replace"))
        try:
            socket.create_connection((wire.HOST, port), timeout=1).close()
            return port
        except OSError:
            time.sleep(0.05)
    sys.exit("bench: nginx did not start")


# ---------------------------------------------------------------- what /proc says

def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User and system time of every thread of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reset_peak_memory(pid):
    """Starts the process's peak resident figure afresh (Linux clear_refs 5)."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def settled_rss(pid, seconds=1.0):
    time.sleep(seconds)
    return proc_status(pid, "VmRSS")


def pin_process(pid, cpus):
    """Sets the processors of every thread the process has now; threads it
    starts later inherit them from the thread that starts them."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass  # the thread ended meanwhile


def core_siblings(cpu):
    """The processors that share a core with cpu, itself included, as the
    machine says; cpu alone when it does not say."""
    try:
        siblings = Path(f"/sys/devices/system/cpu/cpu{cpu}/topology/thread_siblings_list").read_text()
        near = set()
        for part in siblings.strip().split(","):
            first, _, last = part.partition("-")
            near.update(range(int(first), int(last or first) + 1))
        return near
    except (OSError, ValueError):
        return {cpu}
