"""The systemd user unit brings the service back after it ended, whatever
its status, unless its signing key is unusable: with all five ports held by
others the service exits with status 0, and a unit that restarted it only
on failure would leave the session without one."""
import re
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
TEMPLATE = SOURCE / "packaging" / "linux" / "fontbridge.service.in"
# systemd's defaults, which the unit does not change (systemd.unit(5)).
START_LIMIT_BURST, START_LIMIT_INTERVAL_US = 5, 10_000_000


def unit_settings():
    """Each section's settings, each with all its values in order."""
    sections, section = {}, None
    for line in TEMPLATE.read_text().splitlines():
        line = line.strip()
        # A placeholder line is filled by each install: the package's
        # configuration directory, or nothing.
        if not line or line.startswith(("#", "@")):
            continue
        if line.startswith("["):
            section = sections.setdefault(line.strip("[]"), {})
            continue
        name, _, value = line.partition("=")
        section.setdefault(name, []).append(value)
    return sections


def microseconds(span):
    """A systemd time span as systemd itself reads it."""
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.fail("systemd-analyze is missing: scripts/install-deps installs the systemd package")
    done = subprocess.run([analyze, "timespan", span], capture_output=True, text=True, check=True)
    return int(re.search(r"μs: (\d+)", done.stdout).group(1))


def test_unit_restarts_the_service_after_a_pause_unless_its_key_is_unusable():
    sections = unit_settings()
    settings = sections["Service"]
    assert settings["Restart"] == ["always"]
    assert settings["RestartPreventExitStatus"] == ["78"]
    pause = microseconds(settings["RestartSec"][-1])
    assert pause > 0
    # A service that keeps finding its ports held is started again for as
    # long as they are: its starts never reach the start limit.
    assert START_LIMIT_BURST * pause > START_LIMIT_INTERVAL_US
    assert not {"StartLimitBurst", "StartLimitIntervalSec"} & sections["Unit"].keys()


def test_unit_leaves_writable_only_the_state_directory_and_lets_the_peer_check_run():
    """The pairings file is the one thing the service writes, in a state
    directory of its own that only its user may enter; telling the user of
    a connection's peer takes the kernel's socket diagnostics, over netlink."""
    settings = unit_settings()["Service"]
    assert settings["ProtectHome"] == ["read-only"]
    assert settings["ProtectSystem"] == ["strict"]
    assert settings["StateDirectory"] == ["fontbridge"]
    assert settings["StateDirectoryMode"] == ["0700"]
    families = settings["RestrictAddressFamilies"][-1].split()
    assert "AF_NETLINK" in families and "AF_INET" in families
