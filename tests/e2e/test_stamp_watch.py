"""The kept stamp over real sockets: a service that watches its font
directories answers "/font/stamp" with the stamp a walk gives, at once
after each change has returned, and one told a watch limit it cannot keep
walks for every stamp, gives the same stamps, and says so once."""
import os
import secrets
import shutil
from pathlib import Path

import pytest

from conftest import Service, launch, make_bundle
from test_stamp import copy, stamp


def start(tmp_dir, env=None):
    key = secrets.token_bytes(16)
    bundle = make_bundle(tmp_dir, key)
    stderr_path = Path(tmp_dir) / "stderr.txt"
    return Service(bundle, key, launch(bundle, stderr_path, env), stderr_path).probe()


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    watching = start(tmp_path_factory.mktemp("watching"))
    walking = start(tmp_path_factory.mktemp("walking"), {"FONTBRIDGE_MAX_WATCHES": "1"})
    yield watching, walking
    watching.stop()
    walking.stop()


def replace_in_place(d):
    target = d.user / "FixtureSans-Regular.ttf"
    data = target.read_bytes()
    st = target.stat()
    target.write_bytes(data[::-1])  # the same size
    os.utime(target, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))


CHANGES = [
    ("a font added", lambda d, f: copy(f, d.user, "FixtureSans-Bold.ttf")),
    ("a font removed", lambda d, f: (d.user / "FixtureSans-Bold.ttf").unlink()),
    ("a font renamed", lambda d, f: (d.user / "FixtureSans-Regular.ttf").rename(d.user / "Renamed.ttf")),
    ("a font renamed back", lambda d, f: (d.user / "Renamed.ttf").rename(d.user / "FixtureSans-Regular.ttf")),
    ("a font replaced in place", lambda d, f: replace_in_place(d)),
    ("a directory with fonts made", lambda d, f: (d.library / "new" / "deep").mkdir(parents=True)
     or copy(f, d.library / "new" / "deep", "Trio.ttc")),
    ("a font added in the new directory", lambda d, f: copy(f, d.library / "new", "FixtureSans-Bold.ttf")),
    ("a directory removed", lambda d, f: shutil.rmtree(d.library / "new")),
    ("a link added below a font directory", lambda d, f: (d.user / "Linked.ttf").symlink_to(
        f / "FixtureSans-Bold.ttf")),
    ("the file behind the link rewritten", lambda d, f: (f / "FixtureSans-Bold.ttf").write_bytes(
        (f / "FixtureSans-Bold.ttf").read_bytes() + b"\0\0\0\0")),
    ("a font directory removed", lambda d, f: shutil.rmtree(d.system)),
    ("a font directory made again, with a font", lambda d, f: d.system.mkdir() or copy(
        f, d.system, "FixtureSans-Regular.ttf")),
]


def test_each_change_is_in_the_next_stamp_and_the_walking_service_agrees(pair, font_dirs, fixtures, tmp_path):
    watching, walking = pair
    own = tmp_path / "fixtures"
    shutil.copytree(fixtures, own)
    copy(own, font_dirs.user, "FixtureSans-Regular.ttf")
    before = stamp(watching)
    assert before == stamp(walking)
    for name, change in CHANGES:
        change(font_dirs, own)
        after = stamp(watching)
        assert after != before, name
        assert after == stamp(walking), name
        assert stamp(watching) == after, name
        before = after

    said = [line for line in walking.stderr().splitlines() if "watches" in line]
    assert said == ["fontbridge: more than 1 inotify watches would be needed: "
                    "every stamp walks the font directories"], walking.stderr()
    assert "watches" not in watching.stderr(), watching.stderr()
