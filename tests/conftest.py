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

# --exp-path NAME (tools/test-paths): the run fails at once unless the module's
# start-up in this process chose that element loop for sech_cy_0. Start-up
# names it on sys.stderr with OSTREL_VERBOSE=1, so the module is imported here,
# before any test, with that variable set for the import alone.
EXP_PATHS = ("avx512", "avx2_fma", "scalar")
_exp_path_key = pytest.StashKey[str]()


def pytest_addoption(parser):
    parser.addoption("--exp-path", choices=EXP_PATHS, help="the element loop that sech_cy_0 must run in this process")


def _start_up_line():
    import contextlib
    import importlib
    import io

    if MODULE_NAME in sys.modules:
        raise pytest.UsageError(f"--exp-path: {MODULE_NAME} was imported before its start-up could be read")
    saved = os.environ.get("OSTREL_VERBOSE")
    os.environ["OSTREL_VERBOSE"] = "1"
    written = io.StringIO()
    try:
        with contextlib.redirect_stderr(written):
            importlib.import_module(MODULE_NAME)
    finally:
        if saved is None:
            del os.environ["OSTREL_VERBOSE"]
        else:
            os.environ["OSTREL_VERBOSE"] = saved
    prefix = f"{MODULE_NAME}: sech_cy_0 exp path: "
    lines = [line for line in written.getvalue().splitlines() if line.startswith(prefix)]
    if len(lines) != 1:
        raise pytest.UsageError(f"--exp-path: start-up wrote {written.getvalue()!r}, not one line naming the path")
    return lines[0].removeprefix(prefix)


def pytest_configure(config):
    expected = config.getoption("--exp-path")
    if expected is None:
        return
    chosen = _start_up_line()
    if chosen.split(" ", 1)[0] != expected:
        raise pytest.UsageError(f"--exp-path={expected}, but sech_cy_0 runs {chosen}")
    config.stash[_exp_path_key] = chosen


def pytest_report_header(config):
    chosen = config.stash.get(_exp_path_key, None)
    return [f"sech_cy_0 exp path: {chosen} (--exp-path)"] if chosen else []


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


@pytest.fixture(scope="session")
def listing(package_dir):
    """The package's listing run as Python: the module's statements, NumPy's
    calls made from Python and the C library's exp through math.exp, so that
    a result compared with it is compared with the same calls, bit for bit."""
    import types

    namespace = types.ModuleType("listing")
    source = (package_dir / "quasi_sech_cy.pysrc").read_text(encoding="utf-8")
    exec(compile(source, SOURCE_PATH, "exec"), namespace.__dict__)
    return namespace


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
