"""The Debian package as a person gets it: built by `make deb`, checked by
lintian, installed with apt into a throwaway Debian root made by
mmdebstrap, its service run there by ordinary users the way the user unit
runs it, then removed and purged.

Making the root, chroot and the mounts need root: `make test-package` runs
these so (with sudo when not root). They run in file order; the last one
removes the package."""
import importlib.machinery
import importlib.util
import os
import re
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "scripts"))
import fontbridge_wire as wire  # noqa: E402 (scripts/ holds it)

DEB = Path(os.environ.get("FONTBRIDGE_DEB", "/nonexistent"))
ROOT = Path(os.environ.get("FONTBRIDGE_PACKAGE_ROOT", "/nonexistent"))
VERSION = re.search(r"^project\(fontbridge VERSION ([0-9.]+) ",
                    (SOURCE / "CMakeLists.txt").read_text(), re.M).group(1)

APP = "/usr/lib/fontbridge/fontbridge.app"
UNIT = "/usr/lib/systemd/user/fontbridge.service"
CLIENT = "/usr/share/fontbridge/client"
DOC = "/usr/share/doc/fontbridge"
USERS = ("alice", "bob", "carol")
KEY = ".config/fontbridge/signing.key"
# How long a service may take to start and answer, or to end, in this root.
PATIENCE = 30.0

# Every file of the package: the bundle without a key, the user unit, the
# client package's files, and the documents.
PACKAGE_FILES = {
    f"{APP}/Contents/MacOS/fontbridge",
    f"{APP}/Contents/Resources/libskia.so",
    UNIT,
    f"{CLIENT}/fontbridge.js",
    f"{CLIENT}/fontbridge.d.ts",
    f"{CLIENT}/package.json",
    f"{CLIENT}/README.md",
    f"{DOC}/README.md.gz",
    f"{DOC}/changelog.gz",
    f"{DOC}/copyright",
    "/usr/share/lintian/overrides/fontbridge",
}


def inside(path):
    """A path of the throwaway root, as this process sees it."""
    return ROOT / str(path).lstrip("/")


def run(*command, check=True):
    done = subprocess.run(command, capture_output=True, text=True)
    if check and done.returncode != 0:
        pytest.fail(f"{shlex.join(command)} ended with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done


def host_apt_settings():
    """The machine's own sources and the apt settings of how it reaches
    them, so that the root reaches the registry the way the machine does."""
    sources = [p for p in (Path("/etc/apt/sources.list"),) if p.is_file() and p.read_text().strip()]
    sources += sorted(Path("/etc/apt/sources.list.d").glob("*.list"))
    sources += sorted(Path("/etc/apt/sources.list.d").glob("*.sources"))
    options = [p for p in sorted(Path("/etc/apt/apt.conf.d").glob("*"))
               if p.is_file() and "Acquire" in p.read_text(errors="replace")]
    return [str(p) for p in sources], [f"--aptopt={p}" for p in options]


def codename():
    fields = dict(line.split("=", 1) for line in Path("/etc/os-release").read_text().splitlines() if "=" in line)
    return fields["VERSION_CODENAME"].strip('"')


@pytest.fixture(scope="module")
def deb():
    if not DEB.is_file():
        pytest.fail(f"no package at FONTBRIDGE_DEB={DEB}: `make test-package` builds it and runs these")
    return DEB


@pytest.fixture(scope="module")
def root(deb):
    """A fresh Debian root with the package installed by apt, and three
    ordinary users."""
    if os.geteuid() != 0:
        pytest.fail("the package's tests need root: `make test-package` runs them with sudo")
    if ROOT.exists() and any(ROOT.iterdir()):
        # Only what an earlier run made goes: a Debian root, not the machine's own.
        if not (ROOT / "var" / "lib" / "dpkg").is_dir() or ROOT.resolve() == Path("/"):
            pytest.fail(f"{ROOT} is in the way and is not a root an earlier run made; remove it by hand")
        # The mounts of an earlier run ended with its namespace; --one-file-system
        # keeps this from crossing into any mount that is still there.
        run("rm", "-rf", "--one-file-system", str(ROOT))
    ROOT.parent.mkdir(parents=True, exist_ok=True)
    sources, options = host_apt_settings()
    hooks = [f"--customize-hook=copy-in {deb} /tmp",
             f'--customize-hook=chroot "$1" apt-get install -y --no-install-recommends /tmp/{deb.name}']
    hooks += [f'--customize-hook=chroot "$1" useradd --create-home --user-group --shell /bin/sh {user}'
              for user in USERS]
    done = run("mmdebstrap", "--variant=apt", "--mode=root", "--include=passwd,systemd,fonts-dejavu-core",
               *options, *hooks, codename(), str(ROOT), *sources, check=False)
    log = ROOT.parent / "package-root.log"
    log.write_text(done.stdout + done.stderr)
    if done.returncode != 0:
        pytest.fail(f"mmdebstrap ended with {done.returncode}; its output is in {log}:\n"
                    + "\n".join((done.stdout + done.stderr).splitlines()[-30:]))
    return ROOT


def load_own_ports():
    path = SOURCE / "tests" / "support" / "own-ports"
    loader = importlib.machinery.SourceFileLoader("own_ports", str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("own_ports", loader))
    loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def isolated(root):
    """From here on this process, and what it starts, has a network of its
    own, where the five ports are free, and mounts of its own: the root's
    /proc, which the service and systemd-analyze read, ends with it."""
    own_ports = load_own_ports()
    clone_newns = 0x00020000
    own_ports.unshare(own_ports.CLONE_NEWNET | clone_newns)
    run("mount", "--make-rprivate", "/")
    own_ports.loopback_up()
    run("mount", "-t", "proc", "proc", str(inside("/proc")))
    yield root
    run("umount", str(inside("/proc")))


def user_ids(user):
    for line in inside("/etc/passwd").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == user:
            return int(fields[2]), int(fields[3])
    raise KeyError(user)


def exec_start():
    """The installed unit's command."""
    unit = inside(UNIT).read_text()
    return shlex.split(re.search(r"^ExecStart=(.*)$", unit, re.M).group(1))


class Service:
    """One user's service, started as the unit starts it: its ExecStart,
    run by runuser as that user, with the user's home and nothing else of
    this process's environment."""

    def __init__(self, user):
        self.user = user
        self.home = inside(f"/home/{user}")
        self.process = subprocess.Popen(
            ["chroot", str(ROOT), "runuser", "-u", user, "--",
             "env", "-i", f"HOME=/home/{user}", "PATH=/usr/bin:/bin", *exec_start()],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.stderr = None

    def key(self):
        return wire.read_key(self.home / KEY)

    def port(self):
        """The port that answers this user's key, once the service does."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                pytest.fail(f"{self.user}'s service ended with {self.process.returncode}: "
                            f"{self.process.stderr.read()}")
            if (self.home / KEY).exists():
                port = wire.probe(self.key(), timeout=1.0)
                if port is not None:
                    return port
            time.sleep(0.05)
        pytest.fail(f"{self.user}'s service did not answer within {PATIENCE} s")

    def stop(self):
        """Ends the service (runuser's child) and returns the lines it wrote
        on standard error; runuser's own line on how its child ended is left
        out."""
        if self.process.poll() is None:
            children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children").read_text().split()
            for child in children:
                os.kill(int(child), signal.SIGTERM)
        _, self.stderr = self.process.communicate(timeout=PATIENCE)
        return [line for line in self.stderr.splitlines() if line.startswith("fontbridge:")]

    def ended(self):
        """The status and standard error of a service that ends by itself."""
        _, self.stderr = self.process.communicate(timeout=PATIENCE)
        return self.process.returncode, self.stderr


def home_files():
    """Every file under the root's /home: its owner, mode and bytes."""
    found = {}
    for path in sorted(inside("/home").rglob("*")):
        st = path.lstat()
        found[str(path.relative_to(ROOT))] = (st.st_uid, st.st_mode, path.read_bytes() if path.is_file() else None)
    return found


def test_lintian_finds_no_error_and_no_warning(deb):
    done = run("lintian", "--fail-on", "error,warning", "--display-info", str(deb), check=False)
    tags = [line for line in done.stdout.splitlines() if line[:2] in ("E:", "W:")]
    assert done.returncode == 0 and not tags, done.stdout + done.stderr


def test_package_holds_the_keyless_bundle_the_user_unit_the_client_and_its_documents(deb):
    listing = run("dpkg-deb", "--contents", str(deb)).stdout.splitlines()
    files = {line.split()[-1].removeprefix(".") for line in listing if not line.startswith("d")}
    assert files == PACKAGE_FILES
    assert run("dpkg-deb", "--field", str(deb), "Version").stdout.strip() == VERSION
    assert run("dpkg-deb", "--field", str(deb), "Architecture").stdout.strip() == \
        run("dpkg", "--print-architecture").stdout.strip()


def test_installed_unit_checks_clean_and_is_enabled_for_no_one(isolated):
    uid, gid = user_ids("alice")
    runtime = inside("/run/user/alice")
    runtime.mkdir(mode=0o700, parents=True, exist_ok=True)
    os.chown(runtime, uid, gid)
    done = run("chroot", str(ROOT), "runuser", "-u", "alice", "--",
               "env", "-i", "HOME=/home/alice", "XDG_RUNTIME_DIR=/run/user/alice", "PATH=/usr/bin:/bin",
               "systemd-analyze", "--user", "verify", UNIT)
    # systemd-analyze reports a setting it cannot read, and goes on with status 0.
    assert done.stdout + done.stderr == ""

    unit = inside(UNIT).read_text()
    for line in ("ProtectHome=read-only", "StateDirectory=fontbridge", "StateDirectoryMode=0700",
                 "ConfigurationDirectory=fontbridge", "ConfigurationDirectoryMode=0700",
                 "RestartPreventExitStatus=78"):
        assert re.search(f"^{line}$", unit, re.M), line
    assert exec_start() == [f"{APP}/Contents/MacOS/fontbridge"]

    enabled = [p for top in ("/etc/systemd", "/home") for p in inside(top).rglob("fontbridge*")]
    assert enabled == []
    assert not inside(f"{APP}/Contents/Resources/signing.key").exists()


def test_each_user_gets_a_key_of_their_own_at_the_first_start(isolated):
    # One after the other, so that each takes the first port free then.
    alice = Service("alice")
    carol = None
    try:
        alice_port = alice.port()
        carol = Service("carol")
        carol_port = carol.port()
        alice_key, carol_key = alice.key(), carol.key()
        assert (alice_port, carol_port) == wire.PORTS[:2]
        assert alice_key != carol_key

        for service, port, key in ((alice, alice_port, alice_key), (carol, carol_port, carol_key)):
            uid, _ = user_ids(service.user)
            key_file, key_dir = service.home / KEY, (service.home / KEY).parent
            assert re.fullmatch(rb"[0-9a-f]{32}\n", key_file.read_bytes())
            assert (key_file.stat().st_mode & 0o7777, key_file.stat().st_uid) == (0o600, uid)
            assert (key_dir.stat().st_mode & 0o7777, key_dir.stat().st_uid) == (0o700, uid)
            assert wire.signed_get(key, port, "/font/version") == (200, f'"v{VERSION}"'.encode())

        # One user's key opens nothing of another's service.
        assert wire.signed_get(alice_key, carol_port, "/font/version") == (500, b"sign wrong\n")
        # The installed native library reads the root's fonts.
        status, listing = wire.signed_get(alice_key, alice_port, "/font/list")
        assert status == 200 and b"DejaVuSans.ttf" in listing
    finally:
        alice_said, carol_said = alice.stop(), carol.stop() if carol else []
    assert alice_said == [
        "fontbridge: created the signing key /home/alice/.config/fontbridge/signing.key "
        "(mode 0600; clients need the same value)"]
    assert carol_said == [
        "fontbridge: created the signing key /home/carol/.config/fontbridge/signing.key "
        "(mode 0600; clients need the same value)"]

    # Started again, it keeps the key and says nothing.
    again = Service("alice")
    try:
        assert again.port() == wire.PORTS[0]
        assert again.key() == alice_key
    finally:
        assert again.stop() == []


def test_a_malformed_key_ends_the_service_with_status_78_and_stays_as_it_was(isolated):
    uid, gid = user_ids("bob")
    key_file = inside(f"/home/bob/{KEY}")
    key_file.parent.mkdir(mode=0o700, parents=True)
    key_file.write_bytes(b"not a key\n")
    for path in (key_file.parent.parent, key_file.parent, key_file):
        os.chown(path, uid, gid)
    key_file.chmod(0o600)

    status, said = Service("bob").ended()
    assert status == 78
    lines = said.splitlines()
    assert len(lines) == 1 and "/home/bob/.config/fontbridge/signing.key" in lines[0], said
    assert "not a key" not in said
    assert key_file.read_bytes() == b"not a key\n"


def test_remove_and_purge_leave_every_users_key_and_pairings(isolated):
    # A pairing as the service writes it, so that what stays is what a user had.
    uid, gid = user_ids("alice")
    state = inside("/home/alice/.local/state/fontbridge")
    state.mkdir(mode=0o700, parents=True)
    (state / "pairings").write_text("https://fonts.example 00112233445566778899aabbccddeeff 1798934400\n")
    for path in (state.parent.parent, state.parent, state, state / "pairings"):
        os.chown(path, uid, gid)
    homes = home_files()
    assert f"home/alice/{KEY}" in homes and f"home/carol/{KEY}" in homes

    run("chroot", str(ROOT), "apt-get", "remove", "-y", "fontbridge")
    assert not inside("/usr/lib/fontbridge").exists()
    assert not inside(UNIT).exists()
    assert home_files() == homes

    purged = run("chroot", str(ROOT), "apt-get", "purge", "-y", "fontbridge")
    assert "~/.config/fontbridge and ~/.local/state/fontbridge" in purged.stdout
    status = run("chroot", str(ROOT), "dpkg-query", "--show", "--showformat=${db:Status-Status}", "fontbridge",
                 check=False).stdout
    assert status in ("", "not-installed")
    assert not inside("/usr/share/fontbridge").exists()
    assert home_files() == homes
