"""A message that says what to do when the package's sources are imported in
place of the installed package, as from the root of a clone: Python finds the
sources first on sys.path, and they hold no built extension module."""

import importlib.machinery
import importlib.util
import os
import sys

EXTENSION = "quasi_sech_cy"


def _python() -> str:
    # The interpreter that failed is the one whose environment needs the
    # install; a bare `python3.13` may be a shim that refuses to run.
    return sys.executable or "python3.13"


class _UnbuiltExtensionFinder:
    """Placed last on sys.meta_path, so that it is asked only when no other
    finder (an editable install's included) found the extension."""

    def __init__(self, fullname: str, package_dir: str) -> None:
        self._fullname = fullname
        self._package_dir = package_dir

    def find_spec(self, fullname: str, path: object = None, target: object = None) -> None:
        if fullname != self._fullname:
            return None
        raise ModuleNotFoundError(
            f"No module named {fullname!r}: the package {fullname.rpartition('.')[0]} was imported from "
            f"{self._package_dir}, a source tree where the extension module is not built. "
            "Run Python from another directory to use the installed package, "
            f"or install this source tree with `{_python()} -m pip install -e .` from its root.",
            name=fullname,
        )


def explain_if_unbuilt(package: str, package_dir: str) -> None:
    """Registers the finder when `package_dir` holds no extension module and
    no other finder knows where it is (an editable install keeps it apart
    from the sources)."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        if os.path.isfile(os.path.join(package_dir, EXTENSION + suffix)):
            return
    fullname = f"{package}.{EXTENSION}"
    try:
        if importlib.util.find_spec(fullname) is not None:
            return
    except (ImportError, ValueError):
        # A finder that fails here fails at the import too; the message
        # stays the most useful thing to add.
        pass
    sys.meta_path.append(_UnbuiltExtensionFinder(fullname, package_dir))
