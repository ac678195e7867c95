"""`python -m morvane.pellix.ostrel`: the runtime report of a bug report.

Its versions must be this process's, and its element loop the one that the
extension's start-up takes in the same environment (OSTREL_VERBOSE=1 names it).
"""

import json
import os
import platform
import subprocess
import sys

import numpy as np
import pytest

from conftest import MODULE_NAME, run_python

PACKAGE = MODULE_NAME.rpartition(".")[0]


def report(*args, env=None):
    full = {key: value for key, value in os.environ.items() if not key.startswith("OSTREL_")}
    full.update(env or {})
    process = subprocess.run(
        [sys.executable, "-P", "-m", PACKAGE, *args], capture_output=True, text=True, env=full, timeout=120
    )
    return process


def started_path(env):
    """The path that start-up names on stderr in a fresh interpreter under `env`."""
    stderr = run_python(f"import {MODULE_NAME}", env={**env, "OSTREL_VERBOSE": "1"}).stderr
    line = stderr.strip().splitlines()[-1]
    path, _, reason = line.partition(": sech_cy_0 exp path: ")[2].partition(" (")
    return {"path": path, "reason": reason.removesuffix(")") or None, "import_error": None}


@pytest.mark.parametrize("disabled", [None, "avx512", "avx512 avx2_fma"])
def test_json_report_names_this_runtime_and_the_path_start_up_takes(disabled):
    env = {"OSTREL_DISABLE_EXP_PATHS": disabled} if disabled is not None else {}
    process = report("--json", env=env)
    assert process.returncode == 0, process.stderr
    assert process.stderr == ""
    got = json.loads(process.stdout)
    libc, version = platform.libc_ver()
    assert got["numpy"] == np.__version__
    assert got["python"] == platform.python_version()
    assert got["c_library"] == (f"{libc} {version}" if libc else None)
    assert got["package"] == __import__(PACKAGE, fromlist=["__version__"]).__version__
    assert got["OSTREL_DISABLE_EXP_PATHS"] == disabled
    assert got["sech_cy_0_exp_path"] == started_path(env)
    if disabled == "avx512 avx2_fma" and got["cpu_features"] and got["cpu_features"]["avx2"]:
        assert got["sech_cy_0_exp_path"]["path"] == "scalar"


def test_cpu_features_are_the_kernels():
    got = json.loads(report("--json").stdout)["cpu_features"]
    try:
        with open("/proc/cpuinfo") as info:
            flags = next(line for line in info if line.startswith("flags")).split(":", 1)[1].split()
    except (OSError, StopIteration):
        assert got is None
        return
    assert got == {feature: feature in flags for feature in ("fma", "avx2", "avx512f")}


def test_plain_report_is_readable_and_a_wrong_argument_is_refused():
    plain = report()
    assert plain.returncode == 0 and f"'numpy': '{np.__version__}'" in plain.stdout
    assert "'sech_cy_0_exp_path': {'path': " in plain.stdout
    wrong = report("--verbose")
    assert wrong.returncode == 2 and wrong.stdout == "" and "usage:" in wrong.stderr


def test_a_failed_import_is_reported_not_raised(tmp_path):
    # A numpy first on the child's path that refuses to import fails the start-up.
    (tmp_path / "numpy").mkdir()
    (tmp_path / "numpy" / "__init__.py").write_text("raise ImportError('numpy refused')\n")
    child = run_python(
        f"import json, sys\nfrom {PACKAGE} import __main__ as report\n"
        f"sys.path.insert(0, {str(tmp_path)!r})\nprint(json.dumps(report.start_up_choice()))\n"
    )
    got = json.loads(child.stdout)
    # The loop is chosen before NumPy is imported; the failure comes after.
    assert got["path"] in ("avx512", "avx2_fma", "scalar")
    assert got["import_error"].startswith("ImportError: numpy.core.multiarray failed to import")
