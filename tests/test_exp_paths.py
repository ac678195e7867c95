"""The element loop of sech_cy_0 as a user sees and restricts it.

OSTREL_VERBOSE=1 makes start-up name the loop it chose on stderr, and why the
scalar one; OSTREL_DISABLE_EXP_PATHS leaves vector loops out, the fastest
remaining one runs, and every loop gives the same bits. With neither set,
start-up says nothing. Each case is a fresh interpreter: both are read once,
at start-up.
"""

import json
import platform
import re

import pytest

from conftest import MODULE_NAME, run_python

LINE = re.compile(re.escape(MODULE_NAME) + r": sech_cy_0 exp path: (avx512|avx2_fma|scalar)(?: \((.+)\))?")
ACCEPTED = "avx512, avx2_fma"

CHILD = f"""
import json, warnings
import numpy as np

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import {MODULE_NAME} as mod
# Every lane position of a vector, its partial last one, and the items a
# vector loop hands to the scalar one.
x = np.concatenate([np.linspace(-40.0, 40.0, 1001), np.linspace(-800.0, 800.0, 77),
                    [0.0, -0.0, 5e-324, 2.5e-310, 709.79, -745.2, 1e308, np.inf, -np.inf, np.nan]])
with np.errstate(all="ignore"):
    result = mod.sech_cy_0(x)
nan = np.isnan(result)
print(json.dumps({{
    "warned": [[w.category.__name__, str(w.message)] for w in caught],
    "nan": np.flatnonzero(nan).tolist(),
    "bits": result[~nan].view(np.uint64).tolist(),
}}))
"""


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def vector_paths():
    """The vector loops this machine runs, fastest first: glibc's FMA build of
    exp runs where the CPU has FMA and AVX2, and the lanes compute it for the
    glibc releases whose exp they were checked against."""
    libc, version = platform.libc_ver()
    if platform.machine() != "x86_64" or libc != "glibc":
        return []
    major, minor = (int(part) for part in version.split(".")[:2])
    flags = cpu_flags()
    if (major, minor) < (2, 28) or (major, minor) > (2, 40) or not {"fma", "avx2"} <= flags:
        return []
    return ["avx512", "avx2_fma"] if "avx512f" in flags else ["avx2_fma"]


def start(env=None, args=()):
    """(the child's report, its stderr lines) for a fresh start-up under `env`."""
    full = {"OSTREL_VERBOSE": "", "OSTREL_DISABLE_EXP_PATHS": ""}
    full.update(env or {})
    process = run_python(CHILD, env=full, args=args)
    return json.loads(process.stdout), process.stderr.splitlines()


@pytest.fixture(scope="module")
def default_start():
    return start()


def chosen(stderr):
    assert len(stderr) == 1, stderr
    match = LINE.fullmatch(stderr[0])
    assert match, stderr[0]
    return match.group(1), match.group(2)


def test_nothing_is_said_or_changed_without_the_variables(default_start):
    report, stderr = default_start
    assert report["warned"] == [] and stderr == []
    # Set but not to 1, or empty: the same silent start-up.
    for env in ({"OSTREL_VERBOSE": "0"}, {"OSTREL_VERBOSE": "yes"}, {"OSTREL_DISABLE_EXP_PATHS": " , "}):
        assert start(env) == default_start, env


EXCLUSIONS = ["", "avx512", "avx2_fma", "avx512,avx2_fma", " avx2_fma  avx512 ", "avx512, avx2_fma,"]


@pytest.mark.parametrize("disabled", EXCLUSIONS)
def test_the_fastest_remaining_path_runs_and_gives_the_same_bits(default_start, disabled):
    report, stderr = start({"OSTREL_VERBOSE": "1", "OSTREL_DISABLE_EXP_PATHS": disabled})
    path, reason = chosen(stderr)
    excluded = set(re.split(r"[,\s]+", disabled.strip(" ,")))
    remaining = [name for name in vector_paths() if name not in excluded]
    if remaining:
        assert (path, reason) == (remaining[0], None)
    else:
        assert path == "scalar"
        if vector_paths():
            assert reason == "disabled by OSTREL_DISABLE_EXP_PATHS"
        else:
            assert reason  # the machine's own reason
    assert report["warned"] == []
    assert report["nan"] == default_start[0]["nan"]
    assert report["bits"] == default_start[0]["bits"]


@pytest.mark.parametrize(
    "disabled, known",
    [
        ("avx3", set()),
        ("AVX512", set()),
        ("scalar", set()),
        ("avx3 avx512", {"avx512"}),
        ("sse2,avx2_fma", {"avx2_fma"}),
    ],
)
def test_an_unknown_name_warns_and_the_known_ones_still_count(default_start, disabled, known):
    report, stderr = start({"OSTREL_VERBOSE": "1", "OSTREL_DISABLE_EXP_PATHS": disabled})
    assert report["warned"] == [
        [
            "RuntimeWarning",
            f'OSTREL_DISABLE_EXP_PATHS="{disabled}" names an unknown exp path; '
            f"the accepted names are {ACCEPTED}, and the known names in it are still disabled",
        ]
    ]
    remaining = [name for name in vector_paths() if name not in known]
    path, _ = chosen(stderr)
    assert path == (remaining[0] if remaining else "scalar")
    assert report["bits"] == default_start[0]["bits"]


WARNING_AS_ERROR = f"""
import importlib, json, sys, warnings

warnings.simplefilter("error", RuntimeWarning)
try:
    importlib.import_module("{MODULE_NAME}")
except RuntimeWarning as error:
    failed = [str(error), "{MODULE_NAME}" in sys.modules]
warnings.resetwarnings()
warnings.simplefilter("ignore")
module = importlib.import_module("{MODULE_NAME}")
import numpy as np
print(json.dumps({{"failed": failed, "works": module.sech_cy_0(np.zeros(1)).tolist()}}))
"""


def test_the_warning_raised_as_an_error_fails_the_import():
    process = run_python(WARNING_AS_ERROR, env={"OSTREL_DISABLE_EXP_PATHS": "avx3", "OSTREL_VERBOSE": ""})
    report = json.loads(process.stdout)
    message, loaded = report["failed"]
    assert message.startswith('OSTREL_DISABLE_EXP_PATHS="avx3" names an unknown exp path')
    assert not loaded  # and the next import starts again, and works
    assert report["works"] == [1.0]
