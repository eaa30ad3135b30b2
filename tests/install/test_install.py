"""`make install` and `make uninstall` (scripts/install, scripts/uninstall)
with the bundle of the build under test, into temporary homes and staging
roots: what lands where, that the installed service runs with its installed
key, and that uninstalling takes back exactly what was written."""
import importlib.util
import json
import os
import plistlib
import re
import secrets
import shutil
import stat
import subprocess
import time
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("fontbridge_wire", SOURCE / "scripts" / "fontbridge_wire.py")
wire = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wire)
BUILD = Path(os.environ.get("FONTBRIDGE_BUILD", SOURCE / "build"))
BUNDLE = BUILD / "fontbridge.app"
ENABLE = "systemctl --user enable --now fontbridge"


@pytest.fixture
def box(tmp_path):
    """A home directory and a staging root, both empty."""
    if not (BUNDLE / "Contents" / "MacOS" / "fontbridge").is_file():
        pytest.fail(f"{BUNDLE} is not built")
    home, stage = tmp_path / "home", tmp_path / "stage"
    home.mkdir()
    stage.mkdir()
    return home, stage


def environment(home, **extra):
    # Built from nothing, so that neither a PREFIX nor a DESTDIR of the
    # caller, nor the MAKEFLAGS of the make running the tests, leak in.
    env = {"PATH": os.environ["PATH"], "HOME": str(home), "LANG": "C.UTF-8"}
    env.update({k: str(v) for k, v in extra.items()})
    return env


def install(home, check=True, **extra):
    done = subprocess.run([str(SOURCE / "scripts" / "install"), str(BUNDLE)], env=environment(home, **extra),
                          capture_output=True, text=True, cwd=SOURCE)
    if check:
        assert done.returncode == 0, done.stdout + done.stderr
    return done


def make_uninstall(home, **variables):
    """The way a person runs it: variables on make's command line."""
    return subprocess.run(["make", "-s", "-C", str(SOURCE), "uninstall"] + [f"{k}={v}" for k, v in variables.items()],
                          env=environment(home), capture_output=True, text=True)


def staged(stage, final):
    return stage / str(final).lstrip("/")


def tree(root):
    """Every path below root, directories marked with a trailing slash."""
    return {p.relative_to(root).as_posix() + ("/" if p.is_dir() and not p.is_symlink() else "")
            for p in root.rglob("*")}


def final_paths(home, prefix=None):
    app = Path(prefix or home / ".local") / "lib" / "fontbridge"
    units = Path(prefix) / "lib" / "systemd" / "user" if prefix else home / ".config" / "systemd" / "user"
    contents = app / "fontbridge.app" / "Contents"
    return {
        "exe": contents / "MacOS" / "fontbridge",
        "lib": contents / "Resources" / "libskia.so",
        "key": contents / "Resources" / "signing.key",
        "manifest": app / "install-manifest",
        "unit": units / "fontbridge.service",
    }


def rel(stage, path):
    return staged(stage, path).relative_to(stage).as_posix()


def with_parents(stage, paths):
    """The relative entries of tree() for paths and all their directories."""
    out = set()
    for path in paths:
        p = Path(rel(stage, path))
        out.add(p.as_posix())
        out.update(parent.as_posix() + "/" for parent in p.parents if parent != Path("."))
    return out


def find_service(proc, key, stderr_path, deadline=20.0):
    """The port that accepts key, probed the way a client finds the service."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise AssertionError(f"the installed service exited with {proc.returncode}: {stderr_path.read_text()}")
        port = wire.probe(key)
        if port is not None:
            return port
        time.sleep(0.05)
    raise AssertionError("the installed service does not answer: " + stderr_path.read_text())


def test_installed_bundle_runs_from_the_stage_with_its_installed_key(box, tmp_path):
    home, stage = box
    paths = final_paths(home)
    done = install(home, DESTDIR=stage)

    assert tree(stage) == with_parents(stage, paths.values())
    assert stat.S_IMODE(staged(stage, paths["key"]).stat().st_mode) == 0o600
    assert os.access(staged(stage, paths["exe"]), os.X_OK)
    key_text = staged(stage, paths["key"]).read_text()
    assert re.fullmatch(r"[0-9a-f]{32}\n", key_text)
    # It says how to enable it and where the key is, never what the key is.
    assert ENABLE in done.stdout and str(paths["key"]) in done.stdout
    assert key_text.strip() not in done.stdout + done.stderr
    # The unit names the final path, not the staged one.
    unit = staged(stage, paths["unit"]).read_text()
    assert re.findall(r"^ExecStart=(.*)$", unit, re.M) == [f'"{paths["exe"]}"']
    # Its key is in the bundle: no placeholder left, no configuration directory made.
    assert "@" not in unit and "ConfigurationDirectory" not in unit

    key = bytes.fromhex(key_text)
    env = {k: v for k, v in os.environ.items() if k.startswith(("ASAN_", "UBSAN_", "LSAN_", "TSAN_"))}
    stderr_path = tmp_path / "stderr.txt"
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen([str(staged(stage, paths["exe"]))], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, env=env, cwd=tmp_path)
    try:
        port = find_service(proc, key, stderr_path)
        status, body = wire.signed_get(key, port, "/font/version")
        assert status == 200 and re.fullmatch(r"v\d+\.\d+\.\d+", json.loads(body))
        status, body = wire.signed_get(secrets.token_bytes(16), port, "/font/version")
        assert (status, body.strip()) == (500, b"sign wrong")
    finally:
        proc.terminate()
        proc.wait(10)


def test_installing_again_keeps_the_key(box):
    home, stage = box
    paths = final_paths(home)
    install(home, DESTDIR=stage)
    key = staged(stage, paths["key"]).read_bytes()
    manifest = staged(stage, paths["manifest"]).read_text()
    files = tree(stage)

    install(home, DESTDIR=stage)
    assert staged(stage, paths["key"]).read_bytes() == key
    assert staged(stage, paths["manifest"]).read_text() == manifest
    assert tree(stage) == files

    # An uninstall without PURGE keeps the key for the next install.
    assert make_uninstall(home, DESTDIR=stage).returncode == 0
    install(home, DESTDIR=stage)
    assert staged(stage, paths["key"]).read_bytes() == key
    assert stat.S_IMODE(staged(stage, paths["key"]).stat().st_mode) == 0o600


@pytest.mark.parametrize("prefix", [None, "/usr/local"], ids=["user", "system-wide"])
def test_uninstall_takes_back_exactly_what_install_wrote(box, prefix):
    home, stage = box
    paths = final_paths(home, prefix)
    # Neighbours that were there before: they and their directories stay.
    for neighbour in (home / ".config" / "systemd" / "user" / "other.service",
                      home / ".local" / "lib" / "other" / "keep.txt",
                      Path("/usr/local/lib/other.so")):
        staged(stage, neighbour).parent.mkdir(parents=True, exist_ok=True)
        staged(stage, neighbour).write_text("not ours\n")
    before = tree(stage)
    extra = {"PREFIX": prefix} if prefix else {}

    install(home, DESTDIR=stage, **extra)
    # Nothing but these; a system-wide install leaves the installing user's
    # home alone and puts the unit with the prefix.
    assert tree(stage) - before == with_parents(stage, paths.values()) - before
    assert make_uninstall(home, DESTDIR=stage, **extra).returncode == 0
    assert tree(stage) - before == with_parents(stage, [paths["key"], paths["manifest"]]) - before

    done = make_uninstall(home, DESTDIR=stage, PURGE=1, **extra)
    assert done.returncode == 0, done.stdout + done.stderr
    assert tree(stage) == before


def test_an_install_that_fails_half_way_can_still_be_uninstalled(box):
    home, stage = box
    # A file where the unit's directory would go stops the install after
    # the bundle is in place.
    blocker = staged(stage, home / ".config")
    blocker.parent.mkdir(parents=True)
    blocker.write_text("in the way\n")
    before = tree(stage)
    assert install(home, check=False, DESTDIR=stage).returncode != 0
    assert staged(stage, final_paths(home)["exe"]).exists()

    done = make_uninstall(home, DESTDIR=stage, PURGE=1)
    assert done.returncode == 0, done.stdout + done.stderr
    assert tree(stage) == before


def test_uninstall_refuses_while_the_service_is_enabled(box):
    home, stage = box
    paths = final_paths(home)
    install(home, DESTDIR=stage)
    wants = staged(stage, paths["unit"]).parent / "default.target.wants"
    wants.mkdir()
    (wants / "fontbridge.service").symlink_to(paths["unit"])
    files = tree(stage)

    done = make_uninstall(home, DESTDIR=stage)
    assert done.returncode != 0 and "systemctl --user disable --now fontbridge" in done.stderr
    assert tree(stage) == files


@pytest.mark.parametrize("prefix", ["relative/prefix", '/tmp/quote"d', "/tmp/%h", "/tmp/$HOME", "/tmp/x/../y"])
def test_install_refuses_a_prefix_it_cannot_write_safely(box, prefix):
    home, stage = box
    done = install(home, check=False, DESTDIR=stage, PREFIX=prefix)
    assert done.returncode != 0 and "PREFIX" in done.stderr
    assert tree(stage) == set()


def test_uninstall_removes_nothing_a_manifest_names_outside_the_install(box):
    home, stage = box
    paths = final_paths(home)
    install(home, DESTDIR=stage)
    precious = home / "precious.txt"
    staged(stage, precious).write_text("mine\n")
    with open(staged(stage, paths["manifest"]), "a") as manifest:
        manifest.write(f"f {precious}\n")
    files = tree(stage)

    done = make_uninstall(home, DESTDIR=stage, PURGE=1)
    assert done.returncode != 0 and "nothing removed" in done.stderr
    assert tree(stage) == files


def test_systemd_analyze_verify_accepts_the_installed_unit(box, tmp_path):
    """Installed for real (no DESTDIR) into a temporary home, so that the
    unit's ExecStart names an executable that exists; verified by the user
    manager's rules."""
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.fail("systemd-analyze is missing: scripts/install-deps installs the systemd package")
    home, _ = box
    paths = final_paths(home)
    install(home)
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)

    def verify(unit):
        return subprocess.run([analyze, "--user", "verify", "--man=no", str(unit)],
                              env=environment(home, XDG_RUNTIME_DIR=runtime), capture_output=True, text=True)

    done = verify(paths["unit"])
    assert (done.returncode, done.stdout + done.stderr) == (0, "")

    # The same check turns down what it should, here: a unit whose
    # executable is missing, and one with a misspelt setting.
    text = paths["unit"].read_text()
    controls = tmp_path / "controls"
    controls.mkdir()
    missing = controls / "missing-executable.service"
    missing.write_text(text.replace(str(paths["exe"]), str(tmp_path / "nowhere" / "fontbridge")))
    assert verify(missing).returncode != 0
    misspelt = controls / "misspelt.service"
    misspelt.write_text(text.replace("ProtectHome=", "ProtectHomes="))
    assert "ProtectHomes" in verify(misspelt).stderr


def test_launch_agent_template_is_a_property_list_that_keeps_the_service_alive():
    """The macOS template is not installed here; this reads it the way
    launchd would after the install fills in the executable."""
    exe = "/Users/someone/.local/lib/fontbridge/fontbridge.app/Contents/MacOS/fontbridge"
    text = (SOURCE / "packaging" / "macos" / "local.fontbridge.plist.in").read_text()
    agent = plistlib.loads(text.replace("@EXECUTABLE@", exe).encode())
    assert agent["ProgramArguments"] == [exe]
    assert agent["RunAtLoad"] is True and agent["KeepAlive"] is True
