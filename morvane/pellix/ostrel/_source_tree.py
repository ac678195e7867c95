"""A message that says what to do when the package's sources are imported in
place of the installed package, as from the root of a clone: Python finds the
sources first on sys.path, and they hold no built extension module."""

import importlib.machinery
import os
import sys

EXTENSION = "quasi_sech_cy"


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
            "or install this source tree with `python3.13 -m pip install -e .` from its root.",
            name=fullname,
        )


def explain_if_unbuilt(package: str, package_dir: str) -> None:
    """Registers the finder when `package_dir` holds no extension module."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        if os.path.isfile(os.path.join(package_dir, EXTENSION + suffix)):
            return
    sys.meta_path.append(_UnbuiltExtensionFinder(f"{package}.{EXTENSION}", package_dir))
