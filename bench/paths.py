"""Where the bench keeps what it builds, makes and writes: all under
build/bench of the checkout."""
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "bench"
RELEASE = OUT / "release"
BUNDLE = RELEASE / "fontbridge.app"
KEY_FILE = BUNDLE / "Contents" / "Resources" / "signing.key"
# The release bundle is built to keep its pairings here rather than in the
# home of the user who runs the bench.
PAIRINGS_FILE = BUNDLE / "Contents" / "State" / "pairings"
FLOOR_BUILD = OUT / "floor"
# The synthetic libraries (--scale): the copies every library links to, the
# link the scale bundle's one font directory is, and that bundle.
SCALE_COPIES = OUT / "scale-copies"
SCALE_LIBRARY = OUT / "scale-library"
SCALE_RELEASE = OUT / "scale-release"
SCALE_BUNDLE = SCALE_RELEASE / "fontbridge.app"
