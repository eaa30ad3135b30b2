"""The installed fonts the bench measures against: the release bundle's
font directories and the font files in them."""
import os
import pwd
import sys


def font_directories():
    """The release bundle's directories, the home one from the user database."""
    home = pwd.getpwuid(os.getuid()).pw_dir.rstrip("/")
    return [f"{home}/.local/share/fonts/", f"{home}/.fonts/", "/usr/local/share/fonts/", "/usr/share/fonts/"]


def is_font_file(name):
    return name.lower()[-4:] in (".ttf", ".ttc", ".otf")


def font_files(directories):
    """Every font file below directories, in the order of their bytes,
    links never entered."""
    found = []

    def walk(path):
        try:
            entries = sorted(os.scandir(path), key=lambda e: e.name.encode("utf-8", "surrogateescape"))
        except OSError:
            return
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                walk(entry.path)
            elif is_font_file(entry.name):
                found.append(entry.path)

    for directory in directories:
        walk(directory)
    return found


def describe_corpus(directories):
    sizes = {}
    for path in font_files(directories):
        try:
            sizes[path] = os.stat(path).st_size
        except OSError:
            pass
    if not sizes:
        sys.exit("bench: no font files in " + ", ".join(directories) + " (run scripts/install-bench-deps)")
    largest = max(sizes, key=sizes.get)
    return {"files": len(sizes), "bytes": sum(sizes.values()), "largest": largest, "largest_bytes": sizes[largest]}


def warm_page_cache(paths):
    for path in paths:
        try:
            with open(path, "rb") as f:
                while f.read(1 << 20):
                    pass
        except OSError:
            pass
