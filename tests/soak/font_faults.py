"""Damaged copies of font files: cut at every table boundary, and bytes
changed at random. Shared by the load and fault tests and the fuzzers' seed
corpus."""
import random
import struct


def _directories(data):
    """Offsets of the table directories in an sfnt or collection file."""
    if data[:4] == b"ttcf" and len(data) >= 12:
        count = struct.unpack(">I", data[8:12])[0]
        return [struct.unpack(">I", data[12 + 4 * i:16 + 4 * i])[0]
                for i in range(count) if 16 + 4 * i <= len(data)]
    return [0]


def table_boundaries(data):
    """Every offset at which a table or a directory starts or ends, sorted,
    without 0 and the full length."""
    cuts = set()
    for base in _directories(data):
        if base + 12 > len(data):
            continue
        num_tables = struct.unpack(">H", data[base + 4:base + 6])[0]
        cuts.update((base + 12, base + 12 + 16 * num_tables))
        for i in range(num_tables):
            row = data[base + 12 + 16 * i:base + 28 + 16 * i]
            if len(row) < 16:
                break
            _, _, offset, length = struct.unpack(">4sIII", row)
            cuts.update((offset, offset + length))
    return sorted(c for c in cuts if 0 < c < len(data))


def truncations(data):
    """(cut, bytes) for each table boundary, and one byte past each."""
    out = []
    for cut in table_boundaries(data):
        out.append((cut, data[:cut]))
        if cut + 1 < len(data):
            out.append((cut + 1, data[:cut + 1]))
    return out


def mutations(data, seed, count):
    """count copies of data, each with a few bytes set at random; the same
    seed gives the same copies."""
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        copy = bytearray(data)
        for _ in range(rng.randint(1, 8)):
            copy[rng.randrange(len(copy))] = rng.randrange(256)
        out.append(bytes(copy))
    return out
