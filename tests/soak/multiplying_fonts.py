"""Small font files whose "/font/faces" records multiply: a variable face of
up to 65,535 named instances, and collections whose faces all stand on one
such face's table directory, so that every face brings every instance
again. Written at test time with fontTools' FontBuilder."""
import io
import struct

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib.tables._f_v_a_r import NamedInstance

MAX_INSTANCES = 0xFFFF  # fvar's instanceCount is 16-bit
STYLES = 16  # subfamily names the instances take in turn
WGHT_STEPS = 1000  # wght runs 1..1000, then wdth takes its next step


def many_instances_font(family, postscript, instances):
    """A TrueType face with a wght and a wdth axis and `instances` named
    instances, every one at coordinates of its own, their subfamily names
    taken in turn from STYLES names ("Style 0" ...): none is the face's own
    record again."""
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef"])
    fb.setupGlyf({".notdef": TTGlyphPen(None).glyph()})
    fb.setupHorizontalMetrics({".notdef": (500, 0)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupCharacterMap({})
    fb.setupOS2(version=4, usWeightClass=400, achVendID="FXTR")
    fb.setupPost()
    fb.setupNameTable({"familyName": family, "styleName": "Regular", "psName": postscript}, mac=False)
    axes = [("wght", 1, 400, 1000, "Weight"), ("wdth", 50, 100, 200, "Width")]
    fb.setupFvar(axes, [{"location": {"wght": 1, "wdth": 50}, "stylename": f"Style {k}"} for k in range(STYLES)])
    fvar = fb.font["fvar"]
    names = [instance.subfamilyNameID for instance in fvar.instances]
    fvar.instances = []
    for n in range(instances):
        instance = NamedInstance()
        instance.subfamilyNameID = names[n % STYLES]
        instance.coordinates = {"wght": 1 + n % WGHT_STEPS, "wdth": 50 + n // WGHT_STEPS}
        fvar.instances.append(instance)
    out = io.BytesIO()
    fb.font.save(out)
    return out.getvalue()


def many_instances(path, instances, family="Many Instances", postscript="ManyInstances-Regular"):
    path.write_bytes(many_instances_font(family, postscript, instances))


def shared_variable_directory(path, faces, instances, family="Shared Instances",
                              postscript="SharedInstances-Regular"):
    """A collection of `faces` entries, all at the one table directory of a
    face of `instances` named instances (many_instances_font)."""
    path.write_bytes(one_directory_collection(many_instances_font(family, postscript, instances), faces))


def one_directory_collection(sfnt, faces):
    """The bytes of a collection of `faces` entries, all at the one table
    directory of sfnt."""
    sfnt = bytearray(sfnt)
    header_size = 12 + 4 * faces
    (tables,) = struct.unpack(">H", sfnt[4:6])
    # The tables' offsets count from the start of the collection's file.
    for k in range(tables):
        at = 12 + 16 * k + 8
        (offset,) = struct.unpack(">I", sfnt[at:at + 4])
        sfnt[at:at + 4] = struct.pack(">I", offset + header_size)
    return b"ttcf" + struct.pack(">II", 0x00010000, faces) + struct.pack(">I", header_size) * faces + bytes(sfnt)
