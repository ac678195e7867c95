"""Native peak-shape kernels: see the extension module `quasi_sech_cy`."""

import linecache as _linecache
import os as _os

# The extension's traceback entries name its listing by this relative path.
# Python looks source up through the module's loader first, and an extension
# loader has none, so tracebacks would print no source lines: register a lazy
# reader of the installed listing instead, read only when a traceback needs it.
_LISTING = "morvane/pellix/ostrel/quasi_sech_cy.pysrc"
_LISTING_FILE = _os.path.join(_os.path.dirname(__file__), "quasi_sech_cy.pysrc")


def _read_listing() -> str | None:
    # A listing that cannot be read or decoded gives tracebacks without
    # source lines, as a missing one does; an error here would escape from
    # the printing of every traceback through the module.
    try:
        with open(_LISTING_FILE, encoding="utf-8") as listing:
            return listing.read()
    except (OSError, UnicodeDecodeError):
        return None


_linecache.cache.setdefault(_LISTING, (_read_listing,))

# The version of the installed distribution; "0+unknown" for sources never installed.
from importlib import metadata as _metadata  # noqa: E402

from morvane.pellix.ostrel import _source_tree  # noqa: E402

try:
    __version__ = _metadata.version("morvane-pellix-ostrel-quasi-sech-cy")
except _metadata.PackageNotFoundError:
    __version__ = "0+unknown"
_source_tree.explain_if_unbuilt(__name__, _os.path.dirname(__file__))
