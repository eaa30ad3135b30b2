"""The face listing over real sockets: faces and named instances of the
variable fixtures, and every variable font of the machine against
fontTools' reading of its fvar."""
import importlib.util
import json
import os
import shutil
import struct
from pathlib import Path

import pytest
from fontTools.ttLib import TTCollection, TTFont

from test_frame import CROSS_ORIGIN, cross_origin

MEMBERS = ("PostScript", "FileName", "FontName", "FamilyName", "Stretch", "Weight", "Slant", "Style", "Path")
FONT_SUFFIXES = (".ttf", ".otf", ".ttc", ".otc")
MACHINE_FONT_DIRS = ("/usr/share/fonts", "/usr/local/share/fonts")


def get_json(service, path):
    reply = service.get(path)
    assert reply.status == 200, reply
    assert reply.headers["content-type"] == "application/json;charset=UTF-8"
    assert reply.headers["access-control-allow-origin"] == "*"
    return reply.body


def faces(service):
    return json.loads(get_json(service, "/font/faces"))


def axis(tag, name, lo, default, hi, hidden=False):
    return {"Tag": tag, "Name": name, "Min": lo, "Default": default, "Max": hi, "Hidden": hidden}


def test_unsigned_request_is_refused(service, font_dirs):
    reply = service.get("/font/faces", signed=False)
    assert reply.status == 500
    assert reply.body == b"time wrong\n"
    assert cross_origin(reply.headers) == CROSS_ORIGIN


def test_empty_directories_list_nothing(service, font_dirs):
    assert get_json(service, "/font/faces") == b"[]"


def test_variable_fixtures_exactly(service, font_dirs, fixtures):
    """The exact body: own records as the listing gives them, instances by
    the naming and mapping rules, the same face twice only once."""
    var = fixtures / "variable"
    for f in ("VarSans.ttf", "VarSlant.ttf", "BrokenFvar.ttf", "VarTrio.ttc"):
        shutil.copyfile(var / f, font_dirs.system / f)
    # The same file under a font directory that comes earlier: every record
    # of it is that one's, where the listing keeps the later one.
    shutil.copyfile(var / "VarSans.ttf", font_dirs.library / "VarSans.ttf")
    list_body = json.loads(get_json(service, "/font/list"))
    assert [r["Path"] for r in list_body if r["PostScript"] == "VarSans-Regular"] == [
        str(font_dirs.system / "VarSans.ttf")]
    d = font_dirs.system

    def own(file, ps, index=0, axes=(), coords=None, full=None, directory=d):
        base = {**next(r for r in list_body if r["PostScript"] == ps), "Path": str(directory / file)}
        st = os.stat(directory / file)
        # No name table here holds ID 4 or 17: the style is ID 2's.
        return {**{m: base[m] for m in MEMBERS}, "Index": index, "Instance": None, "Axes": list(axes),
                "Coordinates": coords or {}, "Size": st.st_size, "Modified": st.st_mtime_ns // 1_000_000,
                "StyleName": "Regular", "FullName": full or f"{base['FamilyName']} Regular"}

    def instance(face, n, ps, style, coords, **values):
        return {**face, **values, "PostScript": ps, "Style": style, "Instance": n, "Coordinates": coords,
                "StyleName": style, "FullName": f"{face['FamilyName']} {style}"}

    sans_axes = [axis("wght", "Weight", 100, 400, 900), axis("wdth", "Width", 75, 100, 125),
                 axis("XHGT", "X Height", 0, 0, 100, hidden=True)]
    sans = own("VarSans.ttf", "VarSans-Regular", axes=sans_axes, coords={"wght": 400, "wdth": 100, "XHGT": 0},
               directory=font_dirs.library)
    slant_axes = [axis("ital", "Italic", 0, 0, 1), axis("slnt", "Slant", -15, 0, 0)]
    slant = own("VarSlant.ttf", "VarSlant-Regular", axes=slant_axes, coords={"ital": 0, "slnt": 0})
    trio = own("VarTrio.ttc", "VarTrio-Regular", index=1, axes=[axis("wght", "Weight", 200, 400, 800)],
               coords={"wght": 400})
    want = [
        own("BrokenFvar.ttf", "BrokenFvar-Regular"),
        # "Regular" is the face's own record again, so it goes.
        instance(sans, 1, "VarSans-BoldCondensed", "Bold Condensed", {"wght": 700, "wdth": 75, "XHGT": 0},
                 Weight=700, Stretch=3),
        instance(sans, 0, "VarSans-LightOwn", "Light", {"wght": 300, "wdth": 100, "XHGT": 0}, Weight=300),
        sans,
        instance(sans, 2, "VarSans-Semi3503", "Semi 350.3", {"wght": 350.3, "wdth": 87.5, "XHGT": 50},
                 Weight=350, Stretch=4),
        slant,  # "-" sorts before "P"
        instance(slant, 0, "VarSlantPrefix-Italic", "Italic", {"ital": 1, "slnt": 0}, Slant=1),
        instance(slant, 1, "VarSlantPrefix-Oblique", "Oblique", {"ital": 0, "slnt": -10}, Slant=2),
        instance(slant, 2, "VarSlantPrefix-Upright", "Upright", {"ital": 0, "slnt": 0}, Slant=0),
        instance(trio, 0, "VarTrio-Heavy", "Heavy", {"wght": 800}, Weight=800),
        trio,
        own("VarTrio.ttc", "VarTrio-Static"),
    ]
    body = get_json(service, "/font/faces")
    assert json.loads(body) == want
    assert body == json.dumps(want, ensure_ascii=False, separators=(",", ":")).encode()


def f32(x):
    """x as the nearest 32-bit float, as the service reads fvar's values."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def machine_variable_fonts():
    found = []
    for root in MACHINE_FONT_DIRS:
        for p in sorted(Path(root).rglob("*")):
            if p.suffix.lower() not in FONT_SUFFIXES or not p.is_file():
                continue
            try:
                collection = p.suffix.lower() in (".ttc", ".otc")
                fonts = TTCollection(str(p), lazy=True).fonts if collection else [TTFont(str(p), lazy=True)]
                if any("fvar" in f for f in fonts):
                    found.append((p, fonts))
            except Exception:
                continue
    return found


def test_every_variable_font_of_the_machine_as_fonttools_reads_it(service, font_dirs):
    fonts = machine_variable_fonts()
    if not fonts:
        pytest.skip("no variable font installed")
    copies = {}
    for i, (path, _) in enumerate(fonts):
        target = font_dirs.system / f"{i:03d}-{path.name}"
        shutil.copyfile(path, target)
        copies[str(target)] = fonts[i]
    records = faces(service)
    by_face = {}
    for r in records:
        by_face.setdefault((r["Path"], r["Index"]), []).append(r)
    instances_total = 0
    for target, (path, ttfonts) in copies.items():
        for index, font in enumerate(ttfonts):
            got = by_face.get((target, index), [])
            assert sum(1 for r in got if r["Instance"] is None) == 1, (path, index)
            if "fvar" not in font:
                continue
            fvar = font["fvar"]
            want_axes = [(a.axisTag, f32(a.minValue), f32(a.defaultValue), f32(a.maxValue), bool(a.flags & 1))
                         for a in fvar.axes]
            defaults = {a.axisTag: f32(a.defaultValue) for a in fvar.axes}
            for r in got:
                assert [(a["Tag"], f32(a["Min"]), f32(a["Default"]), f32(a["Max"]), a["Hidden"])
                        for a in r["Axes"]] == want_axes
            listed = {r["Instance"]: r for r in got if r["Instance"] is not None}
            for n, inst in enumerate(fvar.instances):
                coords = {tag: f32(v) for tag, v in inst.coordinates.items()}
                if n in listed:
                    assert {t: f32(v) for t, v in listed[n]["Coordinates"].items()} == coords, (path, n)
                    assert listed[n]["Style"] == font["name"].getDebugName(inst.subfamilyNameID), (path, n)
                    instances_total += 1
                else:  # gone only as the face's own record again
                    assert coords == defaults, (path, n)
    inter_copies = {t for t, (p, _) in copies.items() if p.parent.name == "inter-vf"}
    if inter_copies:
        # Debian's fonts-inter-variable: six files, 72 named instances.
        inter = [r for r in records if r["Path"] in inter_copies]
        assert sum(1 for r in inter if r["Instance"] is None) == 6
        assert sum(1 for r in inter if r["Instance"] is not None) == 72


def _module(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


make_fixtures = _module(Path(__file__).resolve().parents[1] / "fixtures" / "make_fixtures.py", "make_fixtures")
multiplying_fonts = _module(Path(__file__).resolve().parents[1] / "soak" / "multiplying_fonts.py", "multiplying_fonts")


def members_once(pairs):
    names = [name for name, _ in pairs]
    assert len(names) == len(set(names)), f"a member named twice: {names}"
    return dict(pairs)


def test_a_tag_of_two_axes_is_one_coordinate(service, font_dirs):
    """Coordinates names each tag once, with its first axis's coordinate;
    Axes lists every axis as fvar does."""
    font = make_fixtures.variable_font(
        "Twice Tagged", "TwiceTagged-Regular",
        [("wght", 100, 400, 900, "Weight"), ("wdth", 75, 100, 125, "Width"), ("wght", 200, 300, 800, "Weight Again")],
        [{"location": {"wght": 500, "wdth": 75}, "stylename": "Medium Condensed"}])
    (font_dirs.system / "TwiceTagged.ttf").write_bytes(make_fixtures.font_bytes(font))
    records = json.loads(get_json(service, "/font/faces"), object_pairs_hook=members_once)
    assert [(r["Instance"], r["Coordinates"]) for r in records] == [
        (0, {"wght": 500, "wdth": 75}), (None, {"wght": 400, "wdth": 100})]
    for r in records:
        assert [a["Tag"] for a in r["Axes"]] == ["wght", "wdth", "wght"]
        assert [a["Default"] for a in r["Axes"]] == [400, 100, 300]


# The budget of one file (MaxFileRecords, MaxFileBytes in
# service/include/service/faces.hpp): a face and its named instances, each
# a record; a family name long enough to pass the bytes first.
MAX_FILE_RECORDS = 4096
BUDGET_CASES = {
    "records at the budget": (MAX_FILE_RECORDS - 1, "Budget Sans", True),
    "one record past it": (MAX_FILE_RECORDS, "Budget Sans", False),
    "bytes within it": (300, "B" * 4000, True),
    "bytes past it": (1000, "B" * 4000, False),
}


@pytest.mark.parametrize("case", BUDGET_CASES)
def test_a_file_within_its_budget_is_listed_whole_and_past_it_not_at_all(service, font_dirs, fixtures, case):
    instances, family, listed = BUDGET_CASES[case]
    shutil.copyfile(fixtures / "FixtureSans-Regular.ttf", font_dirs.system / "FixtureSans-Regular.ttf")
    others = faces(service)
    path = font_dirs.user / "Budget.ttf"
    path.write_bytes(multiplying_fonts.many_instances_font(family, "Budget-Regular", instances))
    records = faces(service)
    own = [r for r in records if r["Path"] == str(path)]
    assert [r for r in records if r["Path"] != str(path)] == others
    if listed:
        assert sorted(r["Instance"] for r in own if r["Instance"] is not None) == list(range(instances))
        assert sum(1 for r in own if r["Instance"] is None) == 1
    else:
        assert own == []
    # "/font/list" lists the face whatever its instances.
    assert "Budget-Regular" in {f["PostScript"] for f in json.loads(get_json(service, "/font/list"))}


NAME_FIXTURES = {file: want for file, _, want in make_fixtures.name_fixtures()}


@pytest.mark.parametrize("file", NAME_FIXTURES)
def test_a_face_is_named_by_its_own_style_and_full_names(service, font_dirs, fixtures, file):
    """StyleName: ID 17, else 2; FullName: ID 4; without them the listing's
    Style and the family with it. "/font/list" stays as it is."""
    shutil.copyfile(fixtures / "names" / file, font_dirs.system / file)
    listed = json.loads(get_json(service, "/font/list"))
    records = sorted((r for r in faces(service) if r["Instance"] is None), key=lambda r: r["Index"])
    assert [r["Index"] for r in records] == list(range(len(NAME_FIXTURES[file])))
    for r, want in zip(records, NAME_FIXTURES[file]):
        base = next(f for f in listed if f["PostScript"] == r["PostScript"])
        assert "StyleName" not in base and "FullName" not in base
        assert {m: r[m] for m in MEMBERS} == {m: base[m] for m in MEMBERS}
        if want is None:
            want = (base["Style"], f"{base['FamilyName']} {base['Style']}")
        assert (r["StyleName"], r["FullName"]) == want, r["PostScript"]
    if file == "NamesCJK.ttc":
        # The listing tells the Light faces of one family apart by parts of
        # their PostScript names.
        assert [f["Style"] for f in listed] == ["jp-DemiLight", "jp-Light", "Light"]


def test_a_named_instance_is_named_by_its_subfamily_and_typographic_family(service, font_dirs, fixtures):
    shutil.copyfile(fixtures / "names" / "VarNames.ttf", font_dirs.system / "VarNames.ttf")
    got = [(r["Instance"], r["FamilyName"], r["Style"], r["StyleName"], r["FullName"]) for r in faces(service)]
    assert sorted(got, key=lambda g: (g[0] is not None, g[0] or 0)) == [
        (None, "Var Names WWS", "Regular", "Regular", "Var Names Regular"),
        (0, "Var Names WWS", "Semi Bold", "Semi Bold", "Var Names Semi Bold"),
        (1, "Var Names WWS", "Hairline", "Hairline", "Var Names Hairline"),
    ]


# Where two copies of one face lie, relative to the fixture bundle's font
# directories (user/, library/, system/ in that order), and which copy
# each route lists: "/font/faces" the one under the directory that comes
# first, "/font/list" the one read last; under one directory, both the one
# read last.
COPY_CASES = {
    "user's before the system's": ("user", "system", 0, 1),
    "library's before the system's": ("library", "system", 0, 1),
    "user's before the library's": ("user", "library", 0, 1),
    "one directory: the later read": ("system/a", "system/b", 1, 1),
}


@pytest.mark.parametrize("case", COPY_CASES)
def test_the_users_copy_of_a_face_comes_first_in_faces_only(service, font_dirs, case):
    first, second, in_faces, in_list = COPY_CASES[case]
    paths = []
    for where, font in zip((first, second), make_fixtures.user_copy_pair()):
        directory = font_dirs.user.parent / where
        directory.mkdir(parents=True, exist_ok=True)
        paths.append(directory / "OwnLato-Black.ttf")
        paths[-1].write_bytes(make_fixtures.font_bytes(font))
    assert paths[0].read_bytes() != paths[1].read_bytes()
    listed = json.loads(get_json(service, "/font/list"))
    assert [f["Path"] for f in listed] == [str(paths[in_list])]
    records = faces(service)
    assert [r["Path"] for r in records] == [str(paths[in_faces])]
