"""Shared fixtures: the module, traceback inspection and fresh interpreters.

Start-up runs once per process, so whatever concerns import itself is tested
in a child interpreter (`run_python`).
"""

import os
import subprocess
import sys
import textwrap
import traceback

import pytest

MODULE_NAME = "morvane.pellix.ostrel.quasi_sech_cy"

# With OSTREL_NO_SKIPS=1 (as CI runs `make test`), a skipped test fails the
# run: there every optional dependency is installed, and a skip means that the
# suite did not run whole.
_skipped = []


def pytest_runtest_logreport(report):
    if report.skipped and os.environ.get("OSTREL_NO_SKIPS") == "1":
        _skipped.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    if _skipped and exitstatus == 0:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter):
    if _skipped:
        terminalreporter.write_line("OSTREL_NO_SKIPS=1, but these tests were skipped:", red=True)
        for nodeid in _skipped:
            terminalreporter.write_line(f"  {nodeid}")


SOURCE_PATH = "morvane/pellix/ostrel/quasi_sech_cy.pysrc"


@pytest.fixture(scope="session")
def mod():
    import importlib

    return importlib.import_module(MODULE_NAME)


@pytest.fixture(scope="session")
def package_dir(mod):
    """The directory of the package's own files (the listing, the stub, the
    marker): beside the extension in an install, the source tree in an
    editable one, whose finder keeps the built extension elsewhere."""
    import importlib
    import pathlib

    return pathlib.Path(importlib.import_module(MODULE_NAME.rpartition(".")[0]).__file__).parent


def module_entries(error):
    """The traceback entries that the module added, outermost first, as (name, line)."""
    entries = []
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == SOURCE_PATH:
            entries.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def innermost_entry(error):
    """(function name, line) of the innermost traceback entry, or None."""
    tb = error.__traceback__
    if tb is None:
        return None
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    if code.co_filename != SOURCE_PATH:
        return None
    return code.co_name, tb.tb_lineno


def qualified(function):
    return f"{MODULE_NAME}.{function}"


def formatted(error):
    return "".join(traceback.format_exception(error))


def run_python(code, *, args=(), env=None, check=True, cwd=None):
    """Runs `code` in a fresh interpreter (with `-P`, so the source tree's
    package does not shadow the installed one) and returns the completed process."""
    full_env = dict(os.environ)
    full_env.pop("PYTHONWARNINGS", None)
    if env:
        full_env.update(env)
    process = subprocess.run(
        [sys.executable, "-P", *args, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        cwd=cwd,
        timeout=120,
    )
    if check and process.returncode != 0:
        raise AssertionError(f"child interpreter failed ({process.returncode}):\n{process.stdout}\n{process.stderr}")
    return process
