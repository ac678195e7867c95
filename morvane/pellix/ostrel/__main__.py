"""`python -m morvane.pellix.ostrel`: what this process would run, for a bug report.

The versions of the package, NumPy, CPython and the C library, the CPU
features that decide sech_cy_0's element loop, and the loop that the
extension's start-up chooses. That choice is learnt from the start-up itself:
a child of this interpreter, with this sys.path and environment, imports the
extension with OSTREL_VERBOSE=1, which names the loop on stderr. `--json`
prints the same as one JSON object.
"""

import json
import os
import platform
import pprint
import re
import subprocess
import sys

import numpy as np

from morvane.pellix.ostrel import __version__

EXTENSION = "morvane.pellix.ostrel.quasi_sech_cy"
# The features that the choice depends on, as /proc/cpuinfo names them.
FEATURES = ("fma", "avx2", "avx512f")
_PATH_LINE = re.compile(re.escape(EXTENSION) + r": sech_cy_0 exp path: (\w+)(?: \((.*)\))?")

_CHILD = """
import sys
sys.path[:] = {path!r}
import {extension}
"""


def cpu_features() -> dict[str, bool] | None:
    """Each feature of FEATURES as the kernel reports it, or None where it does not."""
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as info:
            for line in info:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    return {feature: feature in flags for feature in FEATURES}
    except OSError:
        pass
    return None


def start_up_choice() -> dict[str, str | None]:
    """The loop that the extension's start-up chooses in this environment, why
    the scalar one, and the error with which the import failed, if it did."""
    env = dict(os.environ, OSTREL_VERBOSE="1")
    code = _CHILD.format(path=sys.path, extension=EXTENSION)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    choice: dict[str, str | None] = {"path": None, "reason": None, "import_error": None}
    lines = child.stderr.strip().splitlines()
    for line in lines:
        match = _PATH_LINE.fullmatch(line)
        if match:
            choice.update(path=match.group(1), reason=match.group(2))
    if child.returncode != 0:
        choice["import_error"] = lines[-1] if lines else f"exit status {child.returncode}"
    return choice


def runtime() -> dict[str, object]:
    libc, libc_version = platform.libc_ver()
    return {
        "package": __version__,
        "numpy": np.__version__,
        "python": platform.python_version(),
        "python_implementation": platform.python_implementation(),
        "machine": platform.machine(),
        "c_library": f"{libc} {libc_version}" if libc else None,
        "cpu_features": cpu_features(),
        "OSTREL_DISABLE_EXP_PATHS": os.environ.get("OSTREL_DISABLE_EXP_PATHS"),
        "sech_cy_0_exp_path": start_up_choice(),
    }


def main(argv: list[str]) -> int:
    if argv not in ([], ["--json"]):
        print(f"usage: {sys.executable} -m morvane.pellix.ostrel [--json]", file=sys.stderr)
        return 2
    report = runtime()
    if argv:
        print(json.dumps(report))
    else:
        pprint.pprint(report, sort_dicts=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
