"""The installed distribution beyond the three functions: its version, the
namespace packages above it, the type checkers on code that imports it, and
the error given when a source tree shadows it.

The checkers run in fresh processes outside the source tree, as a user's
project would run them.
"""

import ast
import doctest
import importlib.util
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tomllib
from importlib import metadata

import pytest

from conftest import MODULE_NAME, run_python

DISTRIBUTION = "morvane-pellix-ostrel-quasi-sech-cy"
PACKAGE = "morvane.pellix.ostrel"
# What stubtest cannot know of the package's HyperSpy components.
ALLOWLIST = pathlib.Path(__file__).resolve().parent / "stubtest-allowlist.txt"
ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_version_is_the_installed_distribution_version():
    import morvane.pellix.ostrel as package

    assert package.__version__ == metadata.version(DISTRIBUTION)
    pyproject = ROOT / "pyproject.toml"
    if pyproject.is_file():  # beside a source tree: the installed build is of this version
        assert package.__version__ == tomllib.loads(pyproject.read_text(encoding="utf-8"))["project"]["version"]


def test_license_is_shipped_and_declared():
    distribution = metadata.distribution(DISTRIBUTION)
    assert distribution.metadata["License-Expression"] == "MIT"
    licenses = [file for file in distribution.files if file.name == "LICENSE"]
    assert len(licenses) == 1
    assert licenses[0].read_text(encoding="utf-8").startswith("MIT License")


@pytest.mark.parametrize("outer", ["morvane", "morvane.pellix"])
def test_another_distribution_can_add_a_package_beside_ours(tmp_path, outer):
    """The outer levels are namespace packages: a package installed elsewhere
    on sys.path under the same prefix imports, and so does ours."""
    sibling = tmp_path.joinpath(*outer.split("."), "sibling")
    sibling.mkdir(parents=True)
    (sibling / "__init__.py").write_text("NAME = 'sibling'\n")
    process = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import numpy as np
        import {outer}.sibling as sibling
        import {MODULE_NAME} as m
        print(sibling.NAME, m.sech_cy_0(np.zeros(1)).tolist())
        """
    )
    assert process.stdout.split() == ["sibling", "[1.0]"]


def test_source_tree_without_the_extension_says_what_to_do(package_dir, tmp_path):
    """As from the root of a clone, with the package installed from a wheel:
    the package's sources come first on sys.path and hold no built extension.
    (An editable install's finder, which would find the extension, is set
    aside.)"""
    package = tmp_path.joinpath(*PACKAGE.split("."))
    shutil.copytree(package_dir, package, ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    process = run_python(
        f"""
        import sys
        sys.meta_path[:] = [f for f in sys.meta_path if f.__module__.startswith("_frozen_importlib")]
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import {MODULE_NAME}
        except ModuleNotFoundError as error:
            print(type(error).__name__, error.name)
            print(error)
        """
    )
    kind, message = process.stdout.split("\n", 1)
    assert kind == f"ModuleNotFoundError {MODULE_NAME}"
    assert str(package) in message
    assert "Run Python from another directory" in message
    assert f"`{os.path.normpath(sys.executable)} -m pip install -e .` from its root" in message


def test_python_started_where_the_package_lies_imports_the_module(package_dir):
    """As `.venv/bin/python` in the clone's root after `make demo`: with the
    editable install that the Makefile makes, the package's Python files are
    the clone's and the extension is found in the environment. (Installed
    from a wheel, the directory is site-packages.)"""
    root = package_dir.parents[len(PACKAGE.split(".")) - 1]
    process = subprocess.run(
        [
            sys.executable,
            "-c",
            f"import {PACKAGE} as package, {MODULE_NAME} as m, numpy as np\n"
            "print(package.__file__)\n"
            "print(m.sech_cy_0(np.zeros(1)).tolist())",
        ],
        capture_output=True,
        text=True,
        cwd=root,
        timeout=120,
    )
    assert process.returncode == 0, process.stderr
    assert process.stdout.splitlines() == [str(package_dir / "__init__.py"), "[1.0]"]


def test_installed_package_adds_no_finder(mod):
    assert not any(type(finder).__module__.startswith("morvane.") for finder in sys.meta_path)


# --- the type checkers ---------------------------------------------------------------

# The ways users import the package, each used with its type.
IMPORTS = """\
import numpy as np
import numpy.typing as npt

import morvane.pellix.ostrel
import morvane.pellix.ostrel.quasi_sech_cy as m
from morvane.pellix import ostrel
from morvane.pellix.ostrel import quasi_sech_cy
from morvane.pellix.ostrel.quasi_sech_cy import sech_cy

x: npt.NDArray[np.float64] = np.zeros(3)
version: str = morvane.pellix.ostrel.__version__ + ostrel.__version__
results: list[npt.NDArray[np.float64]] = [m.sech_cy_0(x), quasi_sech_cy.quasi_sech_cy(x, 1.0, 2.0), sech_cy(x, 0.5)]
"""

# Calls the module refuses at run time, one to a line.
MISUSES = """\
import numpy as np
from morvane.pellix.ostrel.quasi_sech_cy import quasi_sech_cy, sech_cy, sech_cy_0
x = np.zeros(3)
quasi_sech_cy([1.0], 1.0, 2.0)
sech_cy(x, "0.5")
sech_cy(np.zeros(3, dtype=np.float32))
sech_cy_0(x, den=1.0)
quasi_sech_cy(x, 1.0)
sech_cy(None)
"""
FIRST_MISUSE_LINE = 4


def pyright(tmp_path, source):
    """pyright in strict mode on `source`: its error diagnostics as (line, rule)."""
    pytest.importorskip("pyright")
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "strict"}))
    (tmp_path / "script.py").write_text(source)
    process = subprocess.run(
        [sys.executable, "-P", "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, "script.py"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert process.returncode in (0, 1), process.stdout + process.stderr
    report = json.loads(process.stdout)
    return [
        (diagnostic["range"]["start"]["line"] + 1, diagnostic.get("rule"))
        for diagnostic in report["generalDiagnostics"]
        if diagnostic["severity"] == "error"
    ]


def mypy(tmp_path, source):
    pytest.importorskip("mypy")
    (tmp_path / "script.py").write_text(source)
    process = subprocess.run(
        [sys.executable, "-P", "-m", "mypy", "--strict", "--cache-dir", os.devnull, "--no-error-summary", "script.py"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    return process.returncode, process.stdout


def test_pyright_strict_accepts_the_imports(tmp_path):
    assert pyright(tmp_path, IMPORTS) == []


def test_pyright_strict_accepts_the_typed_example(tmp_path):
    assert pyright(tmp_path, (ROOT / "examples" / "typed_usage.py").read_text(encoding="utf-8")) == []


def test_pyright_refuses_each_misuse(tmp_path):
    lines = {line for line, _ in pyright(tmp_path, MISUSES)}
    assert lines == set(range(FIRST_MISUSE_LINE, MISUSES.count("\n") + 1))


def test_mypy_strict_accepts_the_imports(tmp_path):
    assert mypy(tmp_path, IMPORTS) == (0, "")


def test_stubtest_finds_the_whole_package_consistent(tmp_path):
    pytest.importorskip("mypy")
    process = subprocess.run(
        [sys.executable, "-P", "-m", "mypy.stubtest", PACKAGE, "--allowlist", str(ALLOWLIST)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert process.returncode == 0, process.stdout
    assert re.fullmatch(r"Success: no issues found in \d+ modules", process.stdout.strip().splitlines()[-1])


# --- the documentation's links -----------------------------------------------------


def documentation_pages():
    return [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


@pytest.mark.parametrize("page", documentation_pages(), ids=lambda page: page.name)
def test_relative_links_name_existing_files(page):
    if not page.is_file():
        pytest.skip(f"no {page.name} beside the tests")
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", page.read_text(encoding="utf-8"))
    relative = [target for target in targets if "://" not in target]
    assert [target for target in relative if not (page.parent / target).exists()] == []


def test_readme_sessions_print_what_they_show():
    """The README's `>>>` sessions, run as doctests: outputs as Python prints them."""
    readme = ROOT / "README.md"
    if not readme.is_file():
        pytest.skip("no README.md beside the tests")
    blocks = re.findall(r"^```python\n(>>> .*?)^```", readme.read_text(encoding="utf-8"), re.MULTILINE | re.DOTALL)
    test = doctest.DocTestParser().get_doctest("\n".join(blocks), {}, "README.md", str(readme), 0)
    assert test.examples
    # The sessions run in order in one namespace, so one whose import fails
    # would fail every later one: an environment without an extra they use
    # (the sanitizer's, the NumPy-version runs') skips them, naming it.
    for example in test.examples:
        for node in ast.walk(ast.parse(example.source)):
            names = [alias.name for alias in node.names] if isinstance(node, ast.Import) else []
            if isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
                names = [node.module]
            for name in names:
                if importlib.util.find_spec(name.split(".")[0]) is None:
                    pytest.skip(f"the README's sessions import {name}, which is not installed")
    output = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=output.append)
    assert runner.failures == 0, "".join(output)
