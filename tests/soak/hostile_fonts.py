"""Font files whose headers and directories announce far more than they
hold, written at test time: sparse where the file is large, so that each
costs a few KiB of disk whatever size it claims. Shared by the robustness
tests and the fuzzers' seed corpus."""
import os
import struct

MIB = 1 << 20


def _table_record(tag, offset, length):
    return struct.pack(">4sIII", tag, 0, offset, length)


def _sfnt_header(num_tables):
    return struct.pack(">IHHHH", 0x00010000, num_tables, 0, 0, 0)


def name_table(family, postscript):
    """A name table of two Windows Unicode records in US English: family
    (ID 1) and PostScript name (ID 6)."""
    records, storage = [], b""
    for name_id, text in ((1, family), (6, postscript)):
        data = text.encode("utf-16-be")
        records.append(struct.pack(">HHHHHH", 3, 1, 0x409, name_id, len(data), len(storage)))
        storage += data
    return struct.pack(">HHH", 0, len(records), 6 + 12 * len(records)) + b"".join(records) + storage


def os2_table(weight):
    """OS/2 version 4 (96 bytes): weight, width 5, fsSelection 0."""
    return struct.pack(">HhHH", 4, 500, weight, 5) + bytes(88)


def head_table():
    """head: 54 bytes, macStyle 0."""
    return struct.pack(">IIIIHH", 0x00010000, 0x00010000, 0, 0x5F0F3CF5, 0, 1000) + bytes(34)


def faces_tables(family, postscript, weight=400):
    return {b"head": head_table(), b"OS/2": os2_table(weight), b"name": name_table(family, postscript)}


def _sparse(path, head, size):
    """Writes head, then extends the file with a hole to size bytes."""
    with open(path, "wb") as out:
        out.write(head)
        out.truncate(max(size, len(head)))


def long_tables(path, size, announced, family="Hostile Tables", postscript="HostileTables-Bold"):
    """An sfnt of head, OS/2 and name whose records each announce `announced`
    bytes; each table's real bytes come first, then the hole up to size."""
    tables = faces_tables(family, postscript, weight=700)
    directory = _sfnt_header(len(tables))
    at = 12 + 16 * len(tables)
    body = b""
    for tag, data in tables.items():
        body += bytes(-(at + len(body)) % 64)
        directory += _table_record(tag, at + len(body), announced)
        body += data
    _sparse(path, directory + body, size)


def fork_on_nothing(path, size):
    """A file starting 00 00 01 00, as a resource fork does, and nothing
    else: its map, read where the header says (offset 0), lists no 'sfnt'."""
    _sparse(path, b"\x00\x00\x01\x00", size)


def many_entries(path, count):
    """A collection announcing count faces, every entry at offset 0."""
    _sparse(path, b"ttcf" + struct.pack(">II", 0x00010000, count), 12 + 4 * count)


def shared_directory(path, faces, rows, family="Hostile Shared", postscript="HostileShared-Regular"):
    """A collection of faces entries, all at one directory of rows rows (at
    least 3): the three tables read, then rows of zeros."""
    tables = faces_tables(family, postscript)
    directory_at = 12 + 4 * faces
    tables_at = directory_at + 12 + 16 * rows
    directory = _sfnt_header(rows)
    body = b""
    for tag, data in tables.items():
        directory += _table_record(tag, tables_at + len(body), len(data))
        body += data + bytes(-len(data) % 4)
    directory += bytes(16 * (rows - len(tables)))
    header = b"ttcf" + struct.pack(">II", 0x00010000, faces) + struct.pack(">I", directory_at) * faces
    with open(path, "wb") as out:
        out.write(header + directory + body)


def overlapping_directories(path, count):
    """A collection of count entries at consecutive bytes of a run of 0x01:
    each one a different directory of 257 rows, every row a table at
    0x01010101 of that length, inside the file (32 MiB, sparse past the
    run), so that none is dropped for lying past the end."""
    rows = 0x0101
    header = b"ttcf" + struct.pack(">II", 0x00010000, count)
    first = 12 + 4 * count
    header += b"".join(struct.pack(">I", first + k) for k in range(count))
    _sparse(path, header + b"\x01" * (count + 12 + 16 * rows), 32 * MIB)


def shared_long_names(path, faces):
    """A collection of faces entries, all at one sfnt whose family and
    PostScript names are each 32,767 characters."""
    long_name = "A" * 32767
    shared_directory(path, faces, 3, family=long_name, postscript=long_name)


def distinct_faces(path, count):
    """A collection of count entries, each its own directory of one row: a
    name table they all share, PostScript name "A", family "B"."""
    name = name_table("B", "A")
    first = 12 + 4 * count
    name_at = first + 28 * count
    header = b"ttcf" + struct.pack(">II", 0x00010000, count)
    header += b"".join(struct.pack(">I", first + 28 * k) for k in range(count))
    directory = _sfnt_header(1) + _table_record(b"name", name_at, len(name))
    with open(path, "wb") as out:
        out.write(header + directory * count + name)


def allocated_bytes(path):
    return os.stat(path).st_blocks * 512
