#!/usr/bin/python3
"""Writes the fuzzers' seed inputs into OUTDIR/<target>/.

Usage: /usr/bin/python3 make_corpus.py OUTDIR

The native library's seeds are the fixture fonts, their copies cut at
table boundaries, a resource fork of two of them, and small forms of the
files that meet the library's budgets; the others are small hand-made
cases, one per rule worth reaching quickly.
"""
import hashlib
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "soak"))
import hostile_fonts  # noqa: E402
from font_faults import truncations  # noqa: E402

SIG = "0" * 64

QUERY = [
    f"t=1700000000&r=abc&s={SIG}",
    f"t=%2B1700000000&r=a+b&s={SIG}&fn=Arial%20Bold.ttf",
    f"t=1700000000;r=abc&s={SIG}",
    "t=1700000000&r=%zz&s=x",
    "t=99999999999999999999999&r=x",
    "t=-1700000000&r=x&t=1&r=y",
    "fn=&=&&==&t",
    "t=1700000015&r=%E2%82%AC&s=" + SIG.upper(),
]

TAG = '"0123456789abcdef0123456789abcdef"'
IF_NONE_MATCH = [TAG, f"W/{TAG}", f'"a", ,W/"b" ,{TAG},', " * ", f"*, {TAG}", f'"a" {TAG}', f'"a\x80b", {TAG}',
                 f"{TAG[:-1]}", "W/", ","]

PATHS = ["/font//list", "/font/./x/../version", "/..", "", "///", "/a/b/../../../c/", "a/./b", "/.../..."]

JSON = ["plain", "<script>&amp;</script>", "\u2028\u2029", "quote \" back \\ nl \n tab \t cr \r",
        "\x00\x01\x1f\x7f", "caf\u00e9 \U0001F600 \u5b57"]
JSON_BYTES = [b"\xff\xfe\xc0\xaf", b"\xe2\x82", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"a\xc3"]

SNIFF = [b"\x00\x01\x00\x00" + b"\x00" * 60, b"OTTO" + b"\x00" * 60, b"ttcf\x00\x01\x00\x00", b"wOFF", b"wOF2",
         b"\x00" * 34 + b"LP" + b"\x00" * 20, b"  <html><body>", b"%PDF-1.7", b"\xef\xbb\xbf\x00text",
         b"\x00\x00\x00\x18ftypmp42\x00\x00\x00\x00mp42mp41", b"PK\x03\x04", b"plain text\n"]

FIND = ["Arial", "arial.ttf", "Arial.otf", ".ttf", "@Arial.ttf", "@../../etc/x.ttf", "/etc/hosts", "sub/Foo.TTF",
        "@Link.ttf", "@Loop.ttf", "@dir.ttf", "@etc.ttf", "@up/x.ttf", "\u00fcn\u00efcode", "\u03c3\u03af\u03c3",
        "\u0130stanbul.TTF", "", "///", "menlo"]

# Preview queries; each seed puts one before a byte that picks the font.
PREVIEW = ["text=abc", "index=1&text=fi+xy", "instance=0&text=ab", "index=2&instance=1&text=%C3%A9e%CC%81",
           "text=%E6%B0%B8%E5%92%8C+The", "instance=&index=&text=%F0%9F%98%80", "text=" + "a" * 1000]
PREVIEW_FONT_CHOICES = 96

REQUEST = "GET {target} HTTP/1.1\r\nHost: x\r\n{extra}\r\n"
HTTP = [
    REQUEST.format(target="/small?a=1", extra=""),
    REQUEST.format(target="/big", extra="") + REQUEST.format(target="/file", extra=""),
    REQUEST.format(target="/file-chunked", extra="") + REQUEST.format(target="/no-content", extra=""),
    REQUEST.format(target="/throw", extra="") + REQUEST.format(target="/small", extra=""),
    REQUEST.format(target="/font/version?t=1&r=2&s=3", extra=""),
    REQUEST.format(target="/font/file?fn=x.ttf", extra="") + REQUEST.format(target="/font/list", extra=""),
    REQUEST.format(target="/font//list?x=1", extra=""),
    REQUEST.format(target="http://x/small?q", extra=""),
    REQUEST.format(target="*", extra="") + "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /small HTTP/1.1\r\n\r\n",
    "GET /small HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
    + REQUEST.format(target="/small", extra=""),
    "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
    "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
    + REQUEST.format(target="/small", extra=""),
    "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + REQUEST.format(target="/big", extra=""),
    "GET /small HTTP/1.1\nHost: x\n\n",
    "GET /small HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\n\r\n",
    "GET /small HTTP/1.0\r\n\r\n",
    "GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + "GET /small HTTP/1.0\r\n\r\n",
    "GET /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
    "GET /small HTTP/1.1\r\nHost: x\r\nExpect: nothing\r\n\r\n",
    "GET /small HTTP/2.0\r\nHost: x\r\n\r\n",
    "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + REQUEST.format(target="/small", extra=""),
]
HTTP_BYTES = [b"GET /small HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 3000 + b"\r\n\r\n",
              b"HEAD /big HTTP/1.1\r\nHost: x\r\n\r\n"]

ORIGIN = ["https://app.example", "https://APP.example:443", "https://b\u00fccher.example:8443",
          "https://xn--bcher-kva.example",
          "https://xn--zz.example", "https://\u2615.example", "https://fa\u00df.de", "http://localhost:3000",
          "http://127.0.0.1", "http://127.1", "https://0x7f.0.0.1", "https://[2001:DB8:0:0:0:0:0:1]:8443",
          "http://[::1]", "https://[::ffff:1.2.3.4]", "null", "https://user@app.example", "https://app.example/",
          "https://app%2eexample", "https://app..example", "https://\uff45\uff58\u3002com", "https://a:65536"]

KEY = "00112233445566778899aabbccddeeff"
PAIRINGS = ["", f"https://app.example {KEY} 1767225600\n",
            f"https://app.example {KEY} 1767225600\nhttp://localhost:3000 {KEY} 0\n",
            f"https://app.example {KEY} 1767225600\nhttps://app.example {KEY} 1\n",
            f"https://APP.example {KEY} 1\n", f"https://app.example {KEY.upper()} 1\n",
            f"https://app.example {KEY} 01\n", f"https://app.example {KEY} 1", f"https://app.example  {KEY} 1\n",
            f"https://xn--bcher-kva.example:8443 {KEY} 9223372036854775807\n"]


def write_all(directory, items):
    directory.mkdir(parents=True, exist_ok=True)
    for item in items:
        data = item.encode("utf-8") if isinstance(item, str) else item
        (directory / hashlib.sha1(data).hexdigest()).write_bytes(data)


def resource_fork(sfnts):
    """A resource fork whose one type, 'sfnt', lists the sfnts with rising IDs."""
    data = b"".join(struct.pack(">I", len(sfnt)) + sfnt for sfnt in sfnts)
    refs, at = b"", 0
    for i, sfnt in enumerate(sfnts):
        refs += struct.pack(">HHII", 128 + i, 0xFFFF, at, 0)
        at += 4 + len(sfnt)
    types = struct.pack(">H4sHH", 0, b"sfnt", len(sfnts) - 1, 2 + 8)
    map_size = 28 + len(types) + len(refs)
    header = struct.pack(">IIII", 256, 256 + len(data), len(data), map_size)
    map_ = header + bytes(8) + struct.pack(">HH", 28, map_size)
    return header + bytes(256 - len(header)) + data + map_ + types + refs


def hostile_seeds(tmp):
    """Small forms of the files that meet the native library's budgets."""
    writers = [
        lambda p: hostile_fonts.long_tables(p, size=4096, announced=40 << 20),
        lambda p: hostile_fonts.fork_on_nothing(p, 1024),
        lambda p: hostile_fonts.many_entries(p, 1000),
        lambda p: hostile_fonts.shared_directory(p, 64, 64),
    ]
    seeds = []
    for i, write in enumerate(writers):
        path = Path(tmp) / f"hostile{i}"
        write(path)
        seeds.append(path.read_bytes())
    # A collection announcing more faces than any can hold, on its header alone.
    seeds.append(b"ttcf" + struct.pack(">II", 0x00010000, (1 << 16) + 1))
    return seeds


def fixture_fonts():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, str(HERE.parent / "fixtures" / "make_fixtures.py"), tmp], check=True)
        fonts = {p.name: p.read_bytes() for p in Path(tmp).iterdir() if p.suffix in (".ttf", ".otf", ".ttc")}
        seeds = [data for data in fonts.values() if data] + hostile_seeds(tmp)
    for name in ("FixtureSans-Regular.ttf", "Trio.ttc", "CffSans-Bold.otf"):
        seeds += [cut for _, cut in truncations(fonts[name])]
    seeds.append(resource_fork([fonts["FixtureSans-Regular.ttf"], fonts["CffSans-Bold.otf"]]))
    return seeds


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_corpus.py OUTDIR")
    out = Path(sys.argv[1])
    write_all(out / "query", QUERY)
    write_all(out / "if_none_match", IF_NONE_MATCH)
    write_all(out / "path_clean", PATHS)
    write_all(out / "json", JSON + JSON_BYTES)
    write_all(out / "sniff", SNIFF)
    write_all(out / "font_to_style", [q.encode() for q in QUERY] + [p.encode() for p in JSON])
    write_all(out / "find", FIND)
    write_all(out / "http", HTTP + HTTP_BYTES)
    write_all(out / "origin", ORIGIN)
    write_all(out / "pairings_file", PAIRINGS)
    write_all(out / "native", fixture_fonts())
    write_all(out / "preview", [bytes([choice]) + PREVIEW[choice % len(PREVIEW)].encode()
                                for choice in range(PREVIEW_FONT_CHOICES)])


if __name__ == "__main__":
    main()
