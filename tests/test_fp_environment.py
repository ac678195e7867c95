"""sech_cy_0 in whatever state the caller has put the process: it is the C
loop there, bit for bit, flag for flag, and survives wherever the C loop does.

The C loop is compiled here, at test time, with the C compiler: it calls the
`exp` that the process resolves, like the module's loop. The state that the
tests change is the calling thread's floating-point environment (rounding,
trap masks, flags, FTZ and DAZ, through MXCSR and the C library's fenv
functions), the process's `exp` (interposed with LD_PRELOAD), and the memory
of the result (a stand-in `np` whose `empty` returns memory of `x`).
Everything that cannot be undone runs in a child interpreter.
"""

import ctypes
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import MODULE_NAME, run_python
from reliability_support import FakeNumpy

# The state is x86-64's (MXCSR) and glibc's.
pytestmark = pytest.mark.skipif(
    platform.machine() != "x86_64" or platform.libc_ver()[0] != "glibc", reason="MXCSR and glibc's fenv"
)

# glibc's x86-64 values (fenv.h).
FE_INVALID = 0x01
FE_DENORMAL = 0x02  # MXCSR's denormal-operand flag: C has no name for it
FE_DIVBYZERO = 0x04
FE_OVERFLOW = 0x08
FE_UNDERFLOW = 0x10
FE_INEXACT = 0x20
FE_ALL_EXCEPT = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INEXACT
ROUNDING = {"downward": 0x400, "upward": 0x800, "toward zero": 0xC00}
MXCSR_FLAGS = 0x3F
MXCSR_DAZ = 0x40
MXCSR_FTZ = 0x8000

C_LOOP = r"""
#include <math.h>
#include <string.h>

/* The element loop, as the module's is written. */
void c_loop(const char* x, long x_stride, char* res, long res_stride, long n, double den_default)
{
    for (long i = 0; i < n; ++i) {
        double xi;
        memcpy(&xi, x + i * x_stride, sizeof xi);
        double denom_val = exp(xi) + exp(-xi);
        double value = denom_val == den_default ? 0.0 : 2.0 / denom_val;
        memcpy(res + i * res_stride, &value, sizeof value);
    }
}

unsigned get_mxcsr(void)
{
    unsigned mxcsr;
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    return mxcsr;
}

void set_mxcsr(unsigned mxcsr)
{
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
}
"""

# Two exps that are glibc's except on part of the range.
INTERPOSED_EXPS = {
    "one ulp up on a subset of [1.5, 100)": r"""
        double exp(double x)
        {
            double y = glibc_exp(x);
            uint64_t bits;
            memcpy(&bits, &x, sizeof bits);
            return x >= 1.5 && x < 100.0 && bits % 7 == 0 ? nextafter(y, INFINITY) : y;
        }
        """,
    "correctly rounded on 1.5 <= |x| < 300": r"""
        double exp(double x)
        {
            return fabs(x) >= 1.5 && fabs(x) < 300.0 ? (double)expl(x) : glibc_exp(x);
        }
        """,
}

INTERPOSER_PRELUDE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

static double glibc_exp(double x)
{
    static double (*next)(double);
    if (next == 0) {
        next = (double (*)(double))dlsym(RTLD_NEXT, "exp");
    }
    return next(x);
}
"""


def run_python_with_args(code, *args, env=None):
    """Runs `code` in a fresh interpreter with `args` as sys.argv[1:]; it must succeed."""
    full_env = dict(os.environ)
    full_env.pop("PYTHONWARNINGS", None)
    full_env.update(env or {})
    child = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=120,
    )
    assert child.returncode == 0, f"child failed ({child.returncode}):\n{child.stdout}\n{child.stderr}"
    return child


def compile_library(directory, name, source):
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler (cc) to build the reference loop")
    path = directory / f"lib{name}.so"
    (directory / f"{name}.c").write_text(source)
    subprocess.run(
        [compiler, "-O2", "-shared", "-fPIC", "-o", str(path), str(directory / f"{name}.c"), "-lm", "-ldl"],
        check=True,
        capture_output=True,
    )
    return path


@pytest.fixture(scope="module")
def build_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("fp_environment")


@pytest.fixture(scope="module")
def c_loop_path(build_dir):
    return compile_library(build_dir, "c_loop", C_LOOP)


@pytest.fixture(scope="module")
def c_lib(c_loop_path):
    lib = ctypes.CDLL(str(c_loop_path))
    pointer, size = ctypes.c_void_p, ctypes.c_long
    lib.c_loop.argtypes = [pointer, size, pointer, size, size, ctypes.c_double]
    lib.c_loop.restype = None
    lib.get_mxcsr.restype = ctypes.c_uint
    lib.set_mxcsr.argtypes = [ctypes.c_uint]
    lib.set_mxcsr.restype = None
    return lib


@pytest.fixture
def fp_state(c_lib):
    """The thread's MXCSR and C floating-point environment, put back after the test."""
    libm = ctypes.CDLL("libm.so.6")
    saved = ctypes.create_string_buffer(64)
    libm.fegetenv(saved)
    yield c_lib, libm
    libm.fesetenv(saved)


def c_loop(lib, x, den_default=0.0, res=None):
    """The C loop over `x` (any stride) into a new array, or into `res`.

    ctypes' own conversion of a float raises flags (denormal for a subnormal):
    where they matter, `den_default` comes as a ctypes.c_double made before.
    """
    if res is None:
        res = np.empty(len(x))
    lib.c_loop(x.ctypes.data, x.strides[0], res.ctypes.data, res.strides[0], len(x), den_default)
    return res


def same_results(actual, expected):
    # NaN as NaN: its sign comes from the order of the sum's operands.
    nan = np.isnan(expected)
    return bool(
        actual.shape == expected.shape
        and np.array_equal(np.isnan(actual), nan)
        and np.array_equal(actual[~nan].view(np.uint64), expected[~nan].view(np.uint64))
    )


def from_bits(*bits):
    return np.array(bits, dtype=np.uint64).view(np.float64)


SNAN = float(from_bits(0x7FF4000000000001)[0])
SPECIAL = [0.0, -0.0, 1e-17, -5e-324, 2.5e-310, 512.0, -600.0, 709.79, -745.2, 1e300, np.inf, -np.inf, np.nan]


def random_inputs(n, seed, low=-40.0, high=40.0):
    rng = np.random.default_rng(seed)
    return np.concatenate([rng.uniform(low, high, n - n // 4), rng.uniform(-750.0, 750.0, n // 4)])


# --- rounding modes, FTZ and DAZ --------------------------------------------


ROUNDING_INPUTS = {
    "reported": from_bits(0xC011FA99F7166000, 0x4011FA99F7166000, 0xC011FA99F7166000, 0x3FF0000000000001),
    "random": random_inputs(20_000, seed=17),
    "with specials": np.concatenate([random_inputs(61, seed=3), SPECIAL * 3]),
    "reversed, every third": random_inputs(3_001, seed=5)[::-3],
}


@pytest.mark.parametrize("inputs", ROUNDING_INPUTS.values(), ids=ROUNDING_INPUTS.keys())
@pytest.mark.parametrize("mode", ROUNDING.values(), ids=ROUNDING.keys())
def test_directed_rounding_gives_the_c_loops_bits(mod, fp_state, mode, inputs):
    lib, libm = fp_state
    assert libm.fesetround(mode) == 0
    result = mod.sech_cy_0(inputs)
    expected = c_loop(lib, inputs)
    assert libm.fegetround() == mode
    libm.fesetround(0)
    assert same_results(result, expected)


SUBNORMAL_INPUTS = np.concatenate(
    [from_bits(1, 0x800FFFFFFFFFFFFF, 0x0008000000000000), [-744.0, 744.0, -708.5, 2e-308, 1e-17, 0.5, 3.0], SPECIAL]
)


@pytest.mark.parametrize("bits", [MXCSR_FTZ, MXCSR_DAZ, MXCSR_FTZ | MXCSR_DAZ], ids=["FTZ", "DAZ", "FTZ and DAZ"])
@pytest.mark.parametrize("den_default", [0.0, 5e-324])
def test_flush_to_zero_and_denormals_are_zero_give_the_c_loops_bits(mod, fp_state, bits, den_default):
    lib, _ = fp_state
    x = np.concatenate([SUBNORMAL_INPUTS, random_inputs(20_000, seed=2)])
    lib.set_mxcsr(lib.get_mxcsr() | bits)
    result = mod.sech_cy_0(x, den_default)
    expected = c_loop(lib, x, den_default)
    lib.set_mxcsr(lib.get_mxcsr() & ~bits)
    assert same_results(result, expected)


# --- flags --------------------------------------------------------------------

FLAG_INPUTS = {
    "[0.0]": [0.0],
    "nine zeros": [0.0] * 9,
    "[-0.0, 0.0] and padding": [-0.0, 0.0, 0.0, 0.0, -0.0],
    "[inf]": [np.inf],
    "[-inf, 0.5, 2, 3]": [-np.inf, 0.5, 2.0, 3.0],
    "[1e300]": [1e300],
    "[709.4326716335817]": [709.4326716335817],
    "1e-300 beside ordinary": [1e-300, 1.0, 2.0, 3.0, 4.0],
    "tiny only": [1e-300, -1e-20, 2e-17, 1e-300, 1e-300],
    "subnormals": [5e-324, -5e-324, 2.5e-310, 1e-310, 5e-324, 5e-324],
    "zeros, then ordinary": [0.0, 0.0, 0.0, 0.0, 0.0, 1.5, 0.0, 0.0, 0.0],
    "zeros, then a subnormal": [0.0, -0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 5e-324, 0.0],
    "ordinary, then a subnormal": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 2.5e-310],
    "zeros only": [0.0, -0.0] * 4,
    "quiet NaN": [np.nan] * 5,
    "signalling NaN": [1.0, SNAN, 2.0, 3.0, 4.0],
    "overflowing": [710.0, -710.0, 1000.0, -1000.0, 0.25],
    "600 only": [600.0] * 8,
    "linspace(-1000, 1000)": np.linspace(-1000.0, 1000.0, 101),
    "random": random_inputs(1_000, seed=11),
    "infinities": [np.inf, -np.inf, np.inf, -np.inf, np.inf],
}
FLAG_DEFAULTS = {"0.0": 0.0, "2.0": 2.0, "signalling NaN": SNAN, "subnormal": 5e-324, "inf": np.inf}


@pytest.mark.parametrize("modes", [0, MXCSR_FTZ | MXCSR_DAZ], ids=["default", "FTZ and DAZ"])
@pytest.mark.parametrize("raised_before", [0, FE_INEXACT, MXCSR_FLAGS], ids=["clear", "inexact", "all six"])
@pytest.mark.parametrize("den_default", FLAG_DEFAULTS.values(), ids=FLAG_DEFAULTS.keys())
@pytest.mark.parametrize("values", FLAG_INPUTS.values(), ids=FLAG_INPUTS.keys())
def test_flags_after_a_call_are_the_c_loops(mod, fp_state, values, den_default, raised_before, modes):
    lib, _ = fp_state
    x = np.array(values, dtype=np.float64)
    c_den_default = ctypes.c_double(den_default)
    expected = np.empty(len(x))
    clear = (lib.get_mxcsr() & ~MXCSR_FLAGS) | modes
    lib.set_mxcsr(clear | raised_before)
    result = mod.sech_cy_0(x, den_default)
    module_flags = lib.get_mxcsr() & MXCSR_FLAGS
    lib.set_mxcsr(clear | raised_before)
    c_loop(lib, x, c_den_default, expected)
    c_flags = lib.get_mxcsr() & MXCSR_FLAGS
    lib.set_mxcsr(clear)
    assert same_results(result, expected)
    assert module_flags == c_flags, f"flags {module_flags:#x}, the C loop's {c_flags:#x}"
    if den_default is SNAN:
        assert c_flags & FE_INVALID  # the signalling NaN reached the loops as one


# NumPy's float64 is a float subclass, which the argument conversion takes
# through PyFloat_AsDouble; a Python float the exact way.
EMPTY_CALL_DEFAULTS = {
    "signalling NaN float64": from_bits(0x7FF0000000000001)[0],
    "subnormal float64": np.float64(5e-324),
    "-1.0 float64": np.float64(-1.0),
    "signalling NaN float": SNAN,
}


@pytest.mark.parametrize("den_default", EMPTY_CALL_DEFAULTS.values(), ids=EMPTY_CALL_DEFAULTS.keys())
def test_an_empty_call_raises_no_flag(mod, fp_state, den_default):
    # The C loop runs no item, so nothing between the call and it may raise:
    # not the conversion of den_default either.
    lib, _ = fp_state
    clear = lib.get_mxcsr() & ~MXCSR_FLAGS
    lib.set_mxcsr(clear)
    result = mod.sech_cy_0(np.zeros(0), den_default)
    flags = lib.get_mxcsr() & MXCSR_FLAGS
    lib.set_mxcsr(clear)
    assert result.shape == (0,)
    assert flags == 0, f"flags {flags:#x}"


# --- traps, in child interpreters ----------------------------------------------

# Run by a child: `traps` unmasked, then every input through sech_cy_0 and
# the C loop; survival and bits compared there.
TRAPS_AT_CALL = """
import ctypes, sys
from math import inf, nan
import numpy as np
import {module} as mod
lib = ctypes.CDLL(sys.argv[1])
lib.c_loop.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_void_p, ctypes.c_long, ctypes.c_long, ctypes.c_double]
libm = ctypes.CDLL("libm.so.6")
inputs = [np.array(values, dtype=np.float64) for values in {inputs!r}]
results = []
# Flags raised before their trap is unmasked trap at the next x87
# instruction, whoever runs it (NumPy 2.1's import leaves x87's inexact and
# denormal raised): a program clears them before it unmasks traps.
libm.feclearexcept({all_flags})
assert libm.feenableexcept({traps}) != -1
for x in inputs:
    result = mod.sech_cy_0(x)
    expected = np.empty(len(x))
    lib.c_loop(x.ctypes.data, 8, expected.ctypes.data, 8, len(x), 0.0)
    results.append((result, expected))
assert libm.fegetexcept() == {traps}
libm.fedisableexcept({traps})
for result, expected in results:
    nan = np.isnan(expected)
    assert np.array_equal(np.isnan(result), nan), (result, expected)
    assert np.array_equal(result[~nan].view(np.uint64), expected[~nan].view(np.uint64)), (result, expected)
print(len(results))
"""

# Inputs on which the C loop itself survives each set of traps.
TRAPS = {
    "invalid": (
        FE_INVALID,
        [[np.inf], [-np.inf, 0.5, 2.0, 3.0], [1e300], [709.4326716335817], [np.nan] * 5, SPECIAL * 2],
    ),
    "inexact": (FE_INEXACT, [[0.0], [0.0] * 9, [-0.0, 0.0, 0.0, 0.0, 0.0], [np.inf], [-np.inf] * 5, [np.nan] * 6]),
    "invalid, overflow, underflow, divide-by-zero": (
        FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW | FE_DIVBYZERO,
        [
            [np.inf],
            [0.0] * 9,
            [-np.inf, 0.5, 2.0, 3.0],
            [511.0] * 5,
            [600.0, -700.0, 1e-17, 0.0, 3.0],
            list(np.linspace(-700.0, 700.0, 333)),
        ],
    ),
    "all five": (FE_ALL_EXCEPT, [[0.0] * 9, [np.inf, -np.inf, 0.0, -0.0, np.inf], [np.nan] * 5]),
}


@pytest.mark.parametrize("traps, inputs", TRAPS.values(), ids=TRAPS.keys())
def test_call_survives_traps_where_the_c_loop_does(c_loop_path, traps, inputs):
    inputs = [[float(v) for v in values] for values in inputs]
    child = run_python_with_args(
        TRAPS_AT_CALL.format(module=MODULE_NAME, inputs=inputs, traps=traps, all_flags=FE_ALL_EXCEPT), c_loop_path
    )
    assert child.stdout.split() == [str(len(inputs))]


# Loads the module by hand after NumPy: CPython's own import machinery
# (os.stat's float times) does not survive a trapped inexact.
IMPORT_UNDER_TRAPS = """
import ctypes, importlib.util, sys
from math import inf, nan
import numpy as np
libm = ctypes.CDLL("libm.so.6")
spec = importlib.util.find_spec("{module}")
libm.feclearexcept({all_flags})  # raised flags would trap once unmasked (TRAPS_AT_CALL)
assert libm.feenableexcept({traps}) != -1
mod = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = mod
spec.loader.exec_module(mod)
trapped = libm.fegetexcept()
libm.fedisableexcept({traps})
assert trapped == {traps}, trapped
print(mod.sech_cy_0(np.array({inputs!r})).view(np.uint64).tolist())
"""
IMPORT_INPUTS = [0.5, -3.0, 20.0, 1e-300, np.inf, np.nan, 700.0, -0.0, 2.0, 0.25, 1e300]


@pytest.mark.parametrize(
    "traps",
    [FE_INVALID, FE_OVERFLOW, FE_UNDERFLOW, FE_DIVBYZERO, FE_INEXACT, FE_ALL_EXCEPT],
    ids=["invalid", "overflow", "underflow", "divide-by-zero", "inexact", "all five"],
)
def test_import_survives_traps(c_lib, traps):
    child = run_python(
        IMPORT_UNDER_TRAPS.format(module=MODULE_NAME, traps=traps, inputs=IMPORT_INPUTS, all_flags=FE_ALL_EXCEPT)
    )
    result = np.array(json.loads(child.stdout), dtype=np.uint64).view(np.float64)
    assert same_results(result, c_loop(c_lib, np.array(IMPORT_INPUTS)))


# --- the environment that start-up finds is the one it leaves -------------------

ENVIRONMENT_AT_IMPORT = """
import ctypes, importlib.util, sys
import numpy as np
# The interpreter's import system raises inexact on its own (a file's mtime
# becomes a float): found first, the extension's start-up is what is measured.
spec = importlib.util.find_spec("{module}")
libm = ctypes.CDLL("libm.so.6")
lib = ctypes.CDLL(sys.argv[1])
lib.get_mxcsr.restype = ctypes.c_uint
lib.set_mxcsr.argtypes = [ctypes.c_uint]

def environment():
    env = ctypes.create_string_buffer(32)
    assert libm.fegetenv(env) == 0
    raw = env.raw
    # x87 control word, x87 exception flags, MXCSR
    return (raw[0:2].hex(), raw[4] & 0x3f, lib.get_mxcsr())

assert libm.fesetround({rounding}) == 0
libm.feclearexcept({all_flags})  # the flags are those raised here
libm.feraiseexcept({raised})
lib.set_mxcsr(lib.get_mxcsr() | {mxcsr_bits})
assert libm.feenableexcept({traps}) != -1
before = environment()
mod = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = mod
spec.loader.exec_module(mod)
after = environment()
libm.fedisableexcept({traps})
print(before == after, before, after)
"""

ENVIRONMENTS = {
    "upward, inexact and underflow raised": (ROUNDING["upward"], FE_INEXACT | FE_UNDERFLOW, 0, 0),
    "toward zero, FTZ and DAZ": (ROUNDING["toward zero"], 0, MXCSR_FTZ | MXCSR_DAZ, 0),
    "downward, invalid and overflow trapped": (ROUNDING["downward"], 0, 0, FE_INVALID | FE_OVERFLOW),
    "all flags raised": (0, FE_ALL_EXCEPT, FE_DENORMAL, 0),
}


@pytest.mark.parametrize("rounding, raised, mxcsr_bits, traps", ENVIRONMENTS.values(), ids=ENVIRONMENTS.keys())
def test_import_leaves_the_environment_it_found(c_loop_path, rounding, raised, mxcsr_bits, traps):
    code = ENVIRONMENT_AT_IMPORT.format(
        module=MODULE_NAME,
        rounding=rounding,
        raised=raised,
        mxcsr_bits=mxcsr_bits,
        traps=traps,
        all_flags=FE_ALL_EXCEPT,
    )
    child = run_python_with_args(code, c_loop_path)
    assert child.stdout.startswith("True"), child.stdout


# --- an interposed exp -------------------------------------------------------

INTERPOSED_CALL = """
import ctypes, sys
from math import inf, nan
import numpy as np
import {module} as mod
lib = ctypes.CDLL(sys.argv[1])
lib.c_loop.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_void_p, ctypes.c_long, ctypes.c_long, ctypes.c_double]
lib.get_mxcsr.restype = ctypes.c_uint
lib.set_mxcsr.argtypes = [ctypes.c_uint]
process_exp = ctypes.CDLL(None).exp
libm_exp = ctypes.CDLL("libm.so.6").exp
for f in (process_exp, libm_exp):
    f.restype, f.argtypes = ctypes.c_double, [ctypes.c_double]
rng = np.random.default_rng(3)
x = np.concatenate([rng.uniform(1.5, 100.0, 40_000), rng.uniform(-300.0, 300.0, 40_000), {special!r}])
# The interposed exp is the process's, and differs from libm's on part of the range.
differing = sum(process_exp(v) != libm_exp(v) for v in x[:2000].tolist())
assert differing > 0, differing
clear = lib.get_mxcsr() & ~0x3f
lib.set_mxcsr(clear)
result = mod.sech_cy_0(x)
module_flags = lib.get_mxcsr() & 0x3f
lib.set_mxcsr(clear)
expected = np.empty(len(x))
lib.c_loop(x.ctypes.data, 8, expected.ctypes.data, 8, len(x), 0.0)
c_flags = lib.get_mxcsr() & 0x3f
nan = np.isnan(expected)
assert np.array_equal(np.isnan(result), nan)
mismatches = int(np.count_nonzero(result[~nan].view(np.uint64) != expected[~nan].view(np.uint64)))
print(differing, mismatches, module_flags, c_flags)
"""


@pytest.mark.parametrize("body", INTERPOSED_EXPS.values(), ids=INTERPOSED_EXPS.keys())
def test_an_interposed_exp_is_the_one_the_loop_calls(build_dir, c_loop_path, body):
    name = f"exp_{sorted(INTERPOSED_EXPS.values()).index(body)}"
    interposer = compile_library(build_dir, name, INTERPOSER_PRELUDE + textwrap.dedent(body))
    # After whatever is preloaded already (a sanitizer's runtime must stay first).
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(interposer)]))
    code = INTERPOSED_CALL.format(module=MODULE_NAME, special=[float(v) for v in SPECIAL])
    child = run_python_with_args(code, c_loop_path, env={"LD_PRELOAD": preload})
    differing, mismatches, module_flags, c_flags = map(int, child.stdout.split())
    assert differing > 0
    assert mismatches == 0
    assert module_flags == c_flags


# --- the result's memory shared with x's ----------------------------------------

OVERLAP_LENGTH = 64
MARGIN = 10


def shared_memory_case(shift, reversed_x):
    """A buffer, x inside it, and the result `shift` items from x's first item."""
    n = OVERLAP_LENGTH
    base = random_inputs(3 * n + 2 * MARGIN, seed=shift + 100)
    if reversed_x:
        first = MARGIN + 2 * n - 1
        x = base[first : first - n : -1]
    else:
        first = MARGIN + n
        x = base[first : first + n]
    res = base[first + shift : first + shift + n]
    return base, x, res


@pytest.mark.parametrize("reversed_x", [False, True], ids=["forward", "reversed"])
@pytest.mark.parametrize("shift", range(-9, 10))
def test_result_in_the_memory_of_x_is_the_c_loops(mod, c_lib, monkeypatch, shift, reversed_x):
    base, x, res = shared_memory_case(shift, reversed_x)
    expected_base, expected_x, expected_res = shared_memory_case(shift, reversed_x)
    monkeypatch.setattr(mod, "np", FakeNumpy(empty=lambda n, dtype: res))
    result = mod.sech_cy_0(x)
    monkeypatch.undo()
    assert result is res
    c_loop(c_lib, expected_x, res=expected_res)
    # Every byte of the buffer: what the loop wrote and what it read.
    assert same_results(base, expected_base)


# --- a libm.so.6 that is not the process's glibc's ------------------------------

# glibc's exp one ulp up for 3.0 <= x < 3.01, exported as glibc's exp@GLIBC_2.29
# from a file named libm.so.6, as a library earlier in the search order would
# be. Everything else it leaves to glibc's libm, which it needs by path.
FAKE_LIBM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>

double exp(double x)
{
    static double (*glibc_exp)(double);
    if (glibc_exp == 0) {
        glibc_exp = (double (*)(double))dlvsym(RTLD_NEXT, "exp", "GLIBC_2.29");
    }
    double y = glibc_exp(x);
    return x >= 3.0 && x < 3.01 ? nextafter(y, INFINITY) : y;
}
"""

FAKE_LIBM_CALL = """
import ctypes, sys
import numpy as np
lib = ctypes.CDLL(sys.argv[1])
lib.c_loop.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_void_p, ctypes.c_long, ctypes.c_long, ctypes.c_double]
process_exp = ctypes.CDLL(None).exp
glibc_exp = ctypes.CDLL(sys.argv[2]).exp
for f in (process_exp, glibc_exp):
    f.restype, f.argtypes = ctypes.c_double, [ctypes.c_double]
import {module} as mod
x = np.concatenate([np.linspace(3.0, 3.01, 20_000), -np.linspace(3.0, 3.01, 20_000), np.linspace(-40.0, 40.0, 999)])
differing = sum(process_exp(v) != glibc_exp(v) for v in x.tolist())
result = mod.sech_cy_0(x)
expected = np.empty(len(x))
lib.c_loop(x.ctypes.data, 8, expected.ctypes.data, 8, len(x), 0.0)
mismatches = int(np.count_nonzero(result.view(np.uint64) != expected.view(np.uint64)))
print(differing, mismatches)
"""


def glibc_libm_path():
    """The file of the libm that this process loaded (glibc's: nothing here interposes it)."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            if line.rstrip().endswith("/libm.so.6"):
                return line.split(None, 5)[5].strip()
    pytest.skip("no libm.so.6 among this process's mappings")


@pytest.fixture(scope="module")
def fake_libm(build_dir):
    compiler = shutil.which("cc")
    objdump = shutil.which("objdump")
    if compiler is None or objdump is None:
        pytest.skip("no C compiler (cc) and objdump to build a libm.so.6")
    glibc_libm = glibc_libm_path()
    directory = build_dir / "fake_libm"
    directory.mkdir()
    # Every version that glibc's libm defines, for the loader checks that the
    # file named libm.so.6 has each one its users were linked against.
    listed = subprocess.run([objdump, "-T", glibc_libm], check=True, capture_output=True, text=True).stdout
    versions = sorted(set(re.findall(r"\bGLIBC_[0-9.]+\b|\bGLIBC_PRIVATE\b", listed)) - {"GLIBC_2.29"})
    script = directory / "libm.map"
    script.write_text("".join(f"{v} {{ }};\n" for v in versions) + "GLIBC_2.29 { global: exp; local: *; };\n")
    # A stub whose soname is glibc libm's path: the fake's dependency on it.
    (directory / "stub.c").write_text("")
    stub = directory / "libglibc_libm_stub.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", f"-Wl,-soname,{glibc_libm}", "-o", str(stub), str(directory / "stub.c")],
        check=True,
        capture_output=True,
    )
    (directory / "fake_libm.c").write_text(FAKE_LIBM)
    fake = directory / "libm.so.6"
    subprocess.run(
        [
            compiler,
            "-O2",
            "-shared",
            "-fPIC",
            "-Wl,-soname,libm.so.6",
            f"-Wl,--version-script={script}",
            "-o",
            str(fake),
            str(directory / "fake_libm.c"),
            "-Wl,--no-as-needed",
            str(stub),
            "-ldl",
        ],
        check=True,
        capture_output=True,
    )
    stub.unlink()  # only its soname was needed
    return fake, glibc_libm


@pytest.mark.parametrize("found_by", ["LD_LIBRARY_PATH", "LD_PRELOAD"])
def test_a_libm_of_that_name_elsewhere_runs_the_scalar_loop_with_its_exp(fake_libm, c_loop_path, found_by):
    fake, glibc_libm = fake_libm
    if found_by == "LD_PRELOAD":
        env = {"LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(fake)]))}
    else:
        env = {"LD_LIBRARY_PATH": ":".join(filter(None, [str(fake.parent), os.environ.get("LD_LIBRARY_PATH", "")]))}
    env.update(OSTREL_VERBOSE="1", OSTREL_DISABLE_EXP_PATHS="")
    child = run_python_with_args(FAKE_LIBM_CALL.format(module=MODULE_NAME), c_loop_path, glibc_libm, env=env)
    differing, mismatches = map(int, child.stdout.split())
    assert differing > 0  # the process's exp is the fake one
    assert mismatches == 0
    assert child.stderr.splitlines()[-1].endswith(
        "sech_cy_0 exp path: scalar (an interposed exp: the process's exp is not the libm of its glibc)"
    )
