"""Numeric results and failure paths of sech_cy, sech_cy_0 and quasi_sech_cy.

Results are checked against two independent references: the Python listing
installed beside the extension (same NumPy calls for sech_cy and
quasi_sech_cy, the same loop with the C library's exp for sech_cy_0), bit for
bit; and 1/cosh at 60 digits with mpmath, to a few units in the last place.
Failures are checked by their exception, exact text and traceback entries,
mostly by putting a stand-in for NumPy in place of the module global `np`.
"""

import builtins
import math
import runpy
import types
import warnings
import weakref

import mpmath
import numpy as np
import pytest

from conftest import module_entries, qualified
from numpy_stand_ins import REFUSED, STAND_IN_NP, returns_list
from numpy_stand_ins import call as stand_in_call
from reliability_support import Marked, NumpyStandIn

TINY = np.finfo(np.float64).tiny
SECH_ONE = 0.6480542736638853995749773532261503231084893120719420230378653373


# --- inputs -----------------------------------------------------------------


def _normals(scale, size=1000, seed=2024):
    return np.random.default_rng(seed).standard_normal(size) * scale


SPECIAL_VALUES = [
    0.0, -0.0, 1.0, -1.0, 1e-20, 1e-9, 0.001, -0.0044733, 5e-324, -5e-324, TINY, 0.5, 20.0, -36.8,
    37.5, 100.0, 700.0, -700.0, 708.3, 709.0, 709.78, -709.78, 709.7827, 709.79, -709.79, 710.0,
    1000.0, 1e308, -1e308, np.inf, -np.inf, np.nan, -np.nan,
]  # fmt: skip


def _read_only(values):
    values = np.array(values, dtype=np.float64)
    values.flags.writeable = False
    return values


def _unaligned(values):
    values = np.asarray(values, dtype=np.float64)
    storage = bytearray(values.nbytes + 1)
    unaligned = np.frombuffer(storage, dtype=np.float64, count=values.size, offset=1)
    unaligned[:] = values
    assert not unaligned.flags.aligned
    return unaligned


# Each factory makes a fresh array, so that a test may check it is left alone.
INPUTS = {
    "normal": lambda: _normals(1.0),
    "normal-x30": lambda: _normals(30.0, seed=7),
    "normal-x300": lambda: _normals(300.0, seed=11),
    "wide-range": lambda: np.linspace(-720.0, 720.0, 2881),
    "logarithmic": lambda: np.concatenate([np.logspace(-320, 2.86, 300), -np.logspace(-320, 2.86, 300)]),
    "special-values": lambda: np.array(SPECIAL_VALUES),
    "single": lambda: np.array([0.75]),
    "empty": lambda: np.empty(0),
    "strided": lambda: np.linspace(-40.0, 40.0, 1201)[::3],
    "reversed": lambda: np.linspace(-40.0, 40.0, 801)[::-1],
    "strided-reversed": lambda: _normals(25.0, size=2000, seed=3)[::-7],
    "read-only": lambda: _read_only(_normals(10.0, seed=5)),
    "unaligned": lambda: _unaligned(np.concatenate([_normals(20.0, size=200), SPECIAL_VALUES])),
}
# The inputs for the 60-digit comparison, which costs one mpmath evaluation per element.
MPMATH_INPUTS = ["normal", "normal-x300", "wide-range", "logarithmic", "special-values", "strided-reversed"]

QUASI_PARAMETERS = [
    (1.0, 1.0), (0.5, 2.0), (2.0, 0.5), (1.5, 3.0), (-0.75, 2.0), (3.0, -1.0), (1.0, 0.0), (0.1, 1.7),
    (1e3, 1.0), (1.0, -2.5),
]  # fmt: skip


def _parameter_id(parameters):
    return "w{}-s{}".format(*parameters)


# --- references ---------------------------------------------------------------


@pytest.fixture(scope="module")
def listing(package_dir):
    """The listing's three functions, run as plain Python."""
    return runpy.run_path(str(package_dir / "quasi_sech_cy.pysrc"))


@pytest.fixture(scope="module")
def reference(listing):
    """The listing in the shape of the module, for calls written as `call(module, x)`."""
    return types.SimpleNamespace(**listing)


def quietly(function, *args, **kwargs):
    """Calls `function` with NumPy's floating-point signals ignored."""
    with np.errstate(all="ignore"):
        return function(*args, **kwargs)


def assert_same_bits(actual, expected, *, any_nan=False):
    """Bit-identical float64 arrays of the same type. With `any_nan`, a NaN
    matches any NaN: IEEE 754 leaves the sign of NaN + NaN open, and a compiler
    may add the two exponentials of a NaN in either order."""
    assert isinstance(actual, np.ndarray)
    assert type(actual) is type(expected)
    assert actual.dtype == np.float64
    assert actual.shape == expected.shape
    actual, expected = np.array(actual), np.array(expected)
    if any_nan:
        np.testing.assert_array_equal(np.isnan(actual), np.isnan(expected))
        actual[np.isnan(actual)] = expected[np.isnan(expected)] = np.nan
    np.testing.assert_array_equal(actual.view(np.uint64), expected.view(np.uint64))


def exact_sech(value):
    if math.isnan(value):
        return mpmath.nan
    if math.isinf(value):
        return mpmath.mpf(0)
    return 1 / mpmath.cosh(mpmath.mpf(value))


def assert_close_to_exact_sech(actual, arguments, max_ulps=4):
    """Each element of `actual` is sech of the same element of `arguments`
    within `max_ulps` wherever the exact value is a normal double; NaN exactly
    where the argument is NaN."""
    assert actual.shape == arguments.shape
    np.testing.assert_array_equal(np.isnan(actual), np.isnan(arguments))
    worst = []
    with mpmath.workdps(60):
        for index, (value, argument) in enumerate(zip(actual.tolist(), arguments.tolist(), strict=True)):
            exact = exact_sech(argument)
            nearest = float(exact)
            if not nearest >= TINY:  # NaN, subnormal or zero
                continue
            ulps = float(abs(mpmath.mpf(value) - exact) / np.spacing(nearest))
            if ulps > max_ulps:
                worst.append((index, argument, value, nearest, ulps))
    assert not worst, worst[:10]


# --- stand-ins for the module global `np` -------------------------------------------


class NumpyByMethods:
    """Stands in for NumPy with methods, so that every fetch gives a bound method."""

    float64 = np.float64

    def __init__(self):
        self.calls = []

    def _record(self, name, args, kwargs, result):
        self.calls.append((name, args, kwargs))
        return result

    def exp(self, a):
        return self._record("exp", (a,), {}, np.exp(a))

    def isclose(self, a, b):
        return self._record("isclose", (a, b), {}, np.isclose(a, b))

    def zeros_like(self, a):
        return self._record("zeros_like", (a,), {}, np.zeros_like(a))

    def any(self, a):
        return self._record("any", (a,), {}, np.any(a))

    def power(self, a, b):
        return self._record("power", (a, b), {}, np.power(a, b))

    def empty(self, n, **kwargs):
        return self._record("empty", (n,), kwargs, np.empty(n, **kwargs))


@pytest.fixture
def module_globals(mod, monkeypatch):
    """Sets module globals for one test; every change is undone afterwards."""

    def set_global(name, value):
        monkeypatch.setitem(mod.__dict__, name, value)

    return set_global


@pytest.fixture
def no_builtin_np(monkeypatch):
    monkeypatch.delattr(builtins, "np", raising=False)


def raised(function, *args):
    with pytest.raises(Exception) as error:
        function(*args)
    return error.value


def sech_cy(mod, x):
    return mod.sech_cy(x)


def sech_cy_flagging(mod, x):
    return mod.sech_cy(x, 2.0)


def sech_cy_0(mod, x):
    return mod.sech_cy_0(x)


def quasi_sech_cy(mod, x):
    return mod.quasi_sech_cy(x, 1.0, 1.0)


FUNCTIONS = [
    pytest.param(sech_cy, id="sech_cy"),
    pytest.param(sech_cy_0, id="sech_cy_0"),
    pytest.param(quasi_sech_cy, id="quasi_sech_cy"),
]


# --- results against the references ---------------------------------------------------


@pytest.mark.parametrize("make_x", INPUTS.values(), ids=INPUTS.keys())
def test_sech_cy_matches_the_listing_bit_for_bit(mod, listing, make_x):
    x = make_x()
    assert_same_bits(quietly(mod.sech_cy, x), quietly(listing["sech_cy"], x))


@pytest.mark.parametrize("make_x", INPUTS.values(), ids=INPUTS.keys())
def test_sech_cy_0_matches_a_loop_with_the_c_library_exp(mod, listing, make_x):
    x = make_x()
    assert_same_bits(mod.sech_cy_0(x), listing["sech_cy_0"](x), any_nan=True)


@pytest.mark.parametrize("parameters", QUASI_PARAMETERS, ids=_parameter_id)
@pytest.mark.parametrize("make_x", INPUTS.values(), ids=INPUTS.keys())
def test_quasi_sech_cy_matches_the_listing_bit_for_bit(mod, listing, make_x, parameters):
    x = make_x()
    assert_same_bits(quietly(mod.quasi_sech_cy, x, *parameters), quietly(listing["quasi_sech_cy"], x, *parameters))


@pytest.mark.parametrize("name", MPMATH_INPUTS)
@pytest.mark.parametrize("function", [sech_cy, sech_cy_0], ids=["sech_cy", "sech_cy_0"])
def test_secant_is_within_a_few_ulps_of_1_over_cosh(mod, function, name):
    x = INPUTS[name]()
    assert_close_to_exact_sech(quietly(function, mod, x), x)


@pytest.mark.parametrize("parameters", QUASI_PARAMETERS, ids=_parameter_id)
@pytest.mark.parametrize("name", ["normal", "wide-range", "special-values"])
def test_quasi_sech_cy_is_within_a_few_ulps_of_1_over_cosh_of_the_power(mod, name, parameters):
    x = INPUTS[name]()
    width, steepness = parameters
    powered = quietly(lambda: np.power(x * width, steepness))
    assert_close_to_exact_sech(quietly(mod.quasi_sech_cy, x, width, steepness), powered)


@pytest.mark.parametrize("function", [sech_cy, sech_cy_0], ids=["sech_cy", "sech_cy_0"])
def test_secant_is_even_bit_for_bit(mod, function):
    x = np.concatenate([_normals(30.0), SPECIAL_VALUES])
    assert_same_bits(quietly(function, mod, -x), quietly(function, mod, x), any_nan=True)


@pytest.mark.parametrize(
    "x, expected, rel",
    [
        pytest.param([0.0, -0.0], [1.0, 1.0], 0, id="zero"),
        pytest.param([1.0, -1.0], [SECH_ONE, SECH_ONE], 1e-15, id="one"),
        pytest.param([np.inf, -np.inf], [0.0, 0.0], 0, id="infinite"),
        pytest.param([709.79, -709.79, 710.0, 1000.0, 1e308, -1e308], [0.0] * 6, 0, id="overflowing"),
        pytest.param([np.nan], [np.nan], 0, id="nan"),
        pytest.param([700.0, -700.0], [1.9719e-304, 1.9719e-304], 1e-4, id="700"),
        pytest.param([709.78, -709.78], [1.1156e-308, 1.1156e-308], 1e-4, id="subnormal"),
    ],
)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_secant_values(mod, function, x, expected, rel):
    result = quietly(function, mod, np.array(x))
    assert result.tolist() == pytest.approx(expected, rel=rel, abs=0, nan_ok=True)
    assert not np.signbit(result[~np.isnan(result)]).any()
    assert result[0] == result[-1] or np.isnan(result).all()


# --- den_default ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "x, expected",
    [
        pytest.param([0.0, 0.001, 1.0], [0.0, 0.0, SECH_ONE], id="documented"),
        pytest.param([0.0044, -0.0044, 0.0045, -0.0045], [0.0, 0.0, None, None], id="tolerance-edge"),
        pytest.param([0.0, -0.0, 1e-9], [0.0, 0.0, 0.0], id="all-flagged"),
        pytest.param([np.nan, 0.0, np.inf], [np.nan, 0.0, 0.0], id="nan-never-flagged"),
    ],
)
def test_sech_cy_zeroes_denominators_close_to_den_default(mod, x, expected):
    x = np.array(x)
    result = mod.sech_cy(x, 2.0)
    plain = mod.sech_cy(x)
    for value, plain_value, wanted in zip(result.tolist(), plain.tolist(), expected, strict=True):
        if wanted is None:  # not flagged: the plain secant
            assert value == plain_value
        else:
            assert value == pytest.approx(wanted, rel=1e-15, abs=0, nan_ok=True)
    assert not np.signbit(result[~np.isnan(result)]).any()


DEN_DEFAULTS = [0.0, 2.0, 2.00002, math.exp(5.0) + math.exp(-5.0), 1e300, np.inf, np.nan, -1.0, -2.0]


@pytest.mark.parametrize("den_default", DEN_DEFAULTS, ids=repr)
def test_sech_cy_den_default_matches_the_listing(mod, listing, den_default):
    x = np.concatenate([np.linspace(-10.0, 10.0, 2001), [0.0, 4.999999, 5.0, -5.0, 5.01], SPECIAL_VALUES])
    assert_same_bits(quietly(mod.sech_cy, x, den_default), quietly(listing["sech_cy"], x, den_default))


@pytest.mark.parametrize(
    "den_default, flagging",
    [
        pytest.param(0.0, False, id="default"),
        pytest.param(2.0, True, id="flagging"),
    ],
)
def test_sech_cy_result_is_the_zeros_array_only_when_a_position_is_flagged(mod, module_globals, den_default, flagging):
    made = []

    def zeros_like(a):
        made.append(np.zeros_like(a))
        return made[-1]

    module_globals("np", NumpyStandIn(zeros_like=zeros_like))
    result = mod.sech_cy(np.array([0.0, 1.0]), den_default)
    assert (result is made[0]) is flagging
    assert result.tolist() == [0.0 if flagging else 1.0, pytest.approx(SECH_ONE, rel=1e-15)]


@pytest.mark.parametrize(
    "given, as_float",
    [
        pytest.param(2, 2.0, id="int"),
        pytest.param(np.float64(2.0), 2.0, id="numpy-float64"),
        pytest.param(np.int64(2), 2.0, id="numpy-int64"),
        pytest.param(True, 1.0, id="true"),
        pytest.param(False, 0.0, id="false"),
    ],
)
@pytest.mark.parametrize("name", ["sech_cy", "sech_cy_0"])
def test_den_default_converts_like_float(mod, name, given, as_float):
    function = getattr(mod, name)
    x = np.array([0.0, 0.001, 1.0, np.nan, np.inf])
    result = quietly(function, x, given)
    assert_same_bits(result, quietly(function, x, as_float))
    assert_same_bits(quietly(function, x, den_default=given), result)
    assert_same_bits(quietly(function, x=x, den_default=given), result)
    assert bool(result[0] == 0.0) is (as_float == 2.0)


ONE_DENOMINATOR = math.exp(1.0) + math.exp(-1.0)


@pytest.mark.parametrize(
    "x, den_default, zeroed",
    [
        pytest.param([0.0, -0.0, 1e-20, 0.001, 1.0], 2.0, [True, True, True, False, False], id="two"),
        pytest.param([1.0, -1.0, 2.0], ONE_DENOMINATOR, [True, True, False], id="exact-denominator"),
        pytest.param([1.0, -1.0], math.nextafter(ONE_DENOMINATOR, math.inf), [False, False], id="next-double"),
        pytest.param([np.nan, 0.0, 1.0], np.nan, [False] * 3, id="nan"),
        pytest.param([0.0, 1.0, np.inf, np.nan], 0.0, [False] * 4, id="zero"),
        pytest.param([0.0, 1.0, 1000.0], -1.0, [False] * 3, id="negative"),
        pytest.param([0.0, 1.0, np.inf], -np.inf, [False] * 3, id="minus-infinity"),
        pytest.param([np.inf, -np.inf, 1000.0, 1.0], np.inf, [True, True, True, False], id="infinity"),
    ],
)
def test_sech_cy_0_zeroes_only_denominators_equal_to_den_default(mod, listing, x, den_default, zeroed):
    x = np.array(x)
    plain = mod.sech_cy_0(x)
    result = mod.sech_cy_0(x, den_default)
    assert_same_bits(result, np.where(zeroed, 0.0, plain))
    assert_same_bits(result, listing["sech_cy_0"](x, den_default), any_nan=True)


# --- quasi_sech_cy ---------------------------------------------------------------


@pytest.mark.parametrize("make_x", INPUTS.values(), ids=INPUTS.keys())
def test_quasi_sech_cy_with_unit_parameters_is_sech_cy(mod, make_x):
    x = make_x()
    # x * 1.0 is a contiguous copy of x; for a negative stride NumPy's exp
    # takes another loop, whose results may differ from it in the last place.
    same_loop = x if x.strides[0] >= 0 else x.copy()
    result = quietly(mod.quasi_sech_cy, x, 1.0, 1.0)
    # Both operations are exact but for the sign of NaN, which np.power keeps in
    # some NumPy versions and not in others (2.1.0 turns -NaN ** 1.0 into +NaN):
    # against sech_cy of x any NaN stands for NaN; the bits are those of the
    # same NumPy calls made from Python.
    assert_same_bits(result, quietly(mod.sech_cy, same_loop), any_nan=True)
    assert_same_bits(result, quietly(lambda: mod.sech_cy(np.power(x * 1.0, 1.0))))


@pytest.mark.parametrize("width", [1.0, -2.0, 0.0, np.inf, np.nan], ids=repr)
def test_quasi_sech_cy_with_steepness_zero_is_sech_one_everywhere(mod, width):
    x = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, -3.0, 5.0, 1e308])
    result = quietly(mod.quasi_sech_cy, x, width, 0.0)
    assert_same_bits(result, np.full(x.shape, mod.sech_cy(np.array([1.0]))[0]))


@pytest.mark.parametrize(
    "x, width, steepness, expected",
    [
        pytest.param(
            [-2.0, -1e-300, 0.0, -0.0, 1.0, 4.0], 1.0, 0.5, "nan nan 1 1 finite finite", id="root-of-negative"
        ),
        pytest.param([2.0, 1.0, -1.0], -1.0, 0.5, "nan nan finite", id="negative-width"),
        pytest.param([0.0, -0.0, 2.0], 1.0, -1.0, "0 0 finite", id="zero-to-negative"),
        pytest.param([0.0, -0.0, 2.0], 1.0, 2.0, "1 1 finite", id="zero-to-positive"),
        pytest.param([np.nan, 1.0], 1.0, 2.0, "nan finite", id="nan"),
    ],
)
def test_quasi_sech_cy_special_powers(mod, x, width, steepness, expected):
    result = quietly(mod.quasi_sech_cy, np.array(x), width, steepness)
    for value, kind in zip(result.tolist(), expected.split(), strict=True):
        if kind == "nan":
            assert math.isnan(value)
        elif kind == "finite":
            assert 0.0 < value < 1.0
        else:
            assert value == float(kind)
            assert not math.copysign(1.0, value) < 0


# --- what comes back -----------------------------------------------------------


EMPTY_INPUTS = {
    "empty": INPUTS["empty"],
    "empty-reversed": lambda: np.empty(0)[::-1],
    "empty-read-only": lambda: _read_only([]),
    "empty-slice": lambda: np.arange(6.0)[3:3],
}


@pytest.mark.parametrize("make_x", EMPTY_INPUTS.values(), ids=EMPTY_INPUTS.keys())
@pytest.mark.parametrize("function", FUNCTIONS)
def test_empty_input_gives_a_new_empty_float64_array(mod, function, make_x):
    x = make_x()
    result = function(mod, x)
    assert type(result) is np.ndarray
    assert result.dtype == np.float64
    assert result.shape == (0,)
    assert result is not x


NEVER_CHANGED = [
    "normal",
    "special-values",
    "strided",
    "reversed",
    "strided-reversed",
    "read-only",
    "unaligned",
    "empty",
]


@pytest.mark.parametrize("name", NEVER_CHANGED)
@pytest.mark.parametrize("function", FUNCTIONS + [pytest.param(sech_cy_flagging, id="sech_cy-flagging")])
def test_input_is_never_changed_and_never_returned(mod, function, name):
    x = INPUTS[name]()
    before = x.copy()
    writeable = x.flags.writeable
    first = quietly(function, mod, x)
    second = quietly(function, mod, x)
    assert_same_bits(x, before)
    assert x.flags.writeable is writeable
    assert first is not x and second is not x and first is not second
    assert not np.shares_memory(first, x)
    assert first.shape == x.shape


@pytest.mark.parametrize("name", NEVER_CHANGED)
def test_sech_cy_0_result_is_a_fresh_contiguous_float64_array(mod, name):
    x = INPUTS[name]()
    result = mod.sech_cy_0(x)
    assert type(result) is np.ndarray
    assert result.dtype == np.float64
    assert result.flags.c_contiguous and result.flags.writeable and result.flags.owndata


@pytest.mark.parametrize("function", FUNCTIONS + [pytest.param(sech_cy_flagging, id="sech_cy-flagging")])
def test_subclass_input_gives_what_numpy_gives(mod, reference, function):
    x = np.array([0.0, 0.5, -3.0, np.nan, 1000.0]).view(Marked)
    assert_same_bits(quietly(function, mod, x), quietly(function, reference, x), any_nan=True)


# --- failures from NumPy and CPython --------------------------------------------------


@pytest.mark.parametrize(
    "call, errstate, entries",
    [
        pytest.param(
            lambda m: m.sech_cy(np.array([1.0, 1000.0])), {"over": "raise"}, [("sech_cy", 27)], id="sech_cy-overflow"
        ),
        pytest.param(
            lambda m: m.sech_cy(np.array([0.0, 1000.0]), 2.0),
            {"over": "raise"},
            [("sech_cy", 27)],
            id="sech_cy-overflow-flagging",
        ),
        pytest.param(
            lambda m: m.quasi_sech_cy(np.array([1000.0]), 1.0, 1.0),
            {"over": "raise"},
            [("quasi_sech_cy", 76), ("sech_cy", 27)],
            id="quasi_sech_cy-overflow",
        ),
        pytest.param(
            lambda m: m.quasi_sech_cy(np.array([-1.0]), 1.0, 0.5),
            {"invalid": "raise"},
            [("quasi_sech_cy", 75)],
            id="quasi_sech_cy-invalid-power",
        ),
        pytest.param(
            lambda m: m.quasi_sech_cy(np.array([0.0]), 1.0, -1.0),
            {"divide": "raise"},
            [("quasi_sech_cy", 75)],
            id="quasi_sech_cy-divide-by-zero-power",
        ),
        pytest.param(
            lambda m: m.quasi_sech_cy(np.array([1e200]), 1e200, 1.0),
            {"over": "raise"},
            [("quasi_sech_cy", 75)],
            id="quasi_sech_cy-overflowing-product",
        ),
    ],
)
def test_numpy_raising_error_state_fails_at_the_line_of_the_operation(mod, reference, call, errstate, entries):
    with np.errstate(**errstate):
        error = raised(call, mod)
        expected = raised(call, reference)
    assert type(error) is FloatingPointError
    assert str(error) == str(expected)
    assert module_entries(error) == [(qualified(name), line) for name, line in entries]


def test_sech_cy_0_does_not_feel_numpy_error_state(mod):
    x = np.array([1000.0, -1000.0, np.inf, np.nan, 709.78])
    with np.errstate(all="raise"):
        result = mod.sech_cy_0(x)
    assert result[:3].tolist() == [0.0, 0.0, 0.0]
    assert math.isnan(result[3]) and 0.0 < result[4] < TINY


@pytest.mark.parametrize(
    "name, args, line",
    [
        pytest.param("sech_cy", (None,), 27, id="sech_cy"),
        pytest.param("sech_cy", (None, 2.0), 27, id="sech_cy-den_default"),
        pytest.param("quasi_sech_cy", (None, 1.0, 1.0), 75, id="quasi_sech_cy"),
    ],
)
def test_none_fails_in_the_first_operation(mod, listing, name, args, line):
    error = raised(getattr(mod, name), *args)
    expected = raised(listing[name], *args)
    assert type(error) is TypeError
    assert str(error) == str(expected)
    assert module_entries(error) == [(qualified(name), line)]


def test_sech_cy_0_refuses_none(mod):
    error = raised(mod.sech_cy_0, None)
    assert type(error) is TypeError
    assert str(error) == "sech_cy_0() argument 'x' must be a one-dimensional float64 array, not None"
    assert module_entries(error) == [(qualified("sech_cy_0"), 49)]


# --- failures with a stand-in for `np` ----------------------------------------------


# The refusals of the stand-in `np` matrix (numpy_stand_ins.py): each is the
# exact error at its statement's line, and the input is left as it was.
@pytest.mark.parametrize("name", REFUSED)
def test_failure_of_each_step_names_its_line(mod, module_globals, name):
    row = STAND_IN_NP[name]
    module_globals("np", row.stand_in())
    x = np.array([0.0, 1.0, -2.0])
    before = x.copy()
    error = raised(stand_in_call, mod, row, x)
    assert type(error) is row.outcome.error
    assert str(error) == row.outcome.message
    assert module_entries(error) == [(qualified(function), line) for function, line in row.outcome.entries]
    assert_same_bits(x, before)


def test_sech_cy_takes_the_python_truth_of_any(mod, module_globals):
    # A non-empty list is true: the masked update runs with no position flagged.
    module_globals("np", NumpyStandIn(any=returns_list))
    x = np.array([0.0, 1.0, -2.0])
    result = mod.sech_cy(x)
    module_globals("np", np)
    assert_same_bits(result, mod.sech_cy(x))


# --- looking up `np` and `sech_cy` -------------------------------------------------

SECH_CY_FETCHES = ["exp", "exp", "isclose", "zeros_like", "any"]

LOOKUPS = [
    pytest.param(sech_cy, SECH_CY_FETCHES, id="sech_cy"),
    pytest.param(sech_cy_flagging, SECH_CY_FETCHES, id="sech_cy-flagging"),
    pytest.param(sech_cy_0, ["empty", "float64"], id="sech_cy_0"),
    pytest.param(quasi_sech_cy, ["power"] + SECH_CY_FETCHES, id="quasi_sech_cy"),
]


@pytest.mark.parametrize("function, fetches", LOOKUPS)
def test_np_is_looked_up_at_every_operation(mod, module_globals, function, fetches):
    x = np.array([0.0, 1.0, -2.0, np.nan])
    expected = function(mod, x)
    first, second = NumpyStandIn(), NumpyStandIn()
    module_globals("np", first)
    assert_same_bits(function(mod, x), expected)
    module_globals("np", second)
    assert_same_bits(function(mod, x), expected)
    assert first.fetched == fetches
    assert second.fetched == fetches


class LoggedOperand(np.ndarray):
    """Logs its negation and its product into `log`, beside the fetches of a stand-in NumPy."""

    def __neg__(self):
        self.log.append("-x")
        return np.negative(self.view(np.ndarray))

    def __mul__(self, other):
        self.log.append("x *")
        return np.multiply(self.view(np.ndarray), other)


@pytest.mark.parametrize(
    "function, steps",
    [
        pytest.param(sech_cy, ["exp", "exp", "-x", "isclose", "zeros_like", "any"], id="sech_cy"),
        pytest.param(quasi_sech_cy, ["power", "x *"] + SECH_CY_FETCHES, id="quasi_sech_cy"),
    ],
)
def test_a_callable_is_fetched_before_its_arguments_are_computed(mod, module_globals, function, steps):
    plain = np.array([0.0, 1.0, -2.0])
    expected = function(mod, plain)
    stand_in = NumpyStandIn()
    module_globals("np", stand_in)
    x = plain.view(LoggedOperand)
    x.log = stand_in.fetched
    assert_same_bits(np.asarray(function(mod, x)), expected)
    assert stand_in.fetched == steps


class RebindsOnFirstFetch:
    """Rebinds the module global `np` to `successor` as its first attribute is fetched."""

    def __init__(self, module_dict, successor):
        self.fetched = []
        self._module_dict = module_dict
        self._successor = successor

    def __getattr__(self, name):
        self.fetched.append(name)
        self._module_dict["np"] = self._successor
        return getattr(np, name)


@pytest.mark.parametrize("function, fetches", LOOKUPS)
def test_rebinding_np_within_a_call_takes_effect_at_the_next_operation(mod, module_globals, function, fetches):
    x = np.array([0.0, 1.0, -2.0])
    expected = function(mod, x)
    successor = NumpyStandIn()
    first = RebindsOnFirstFetch(mod.__dict__, successor)
    module_globals("np", first)
    assert_same_bits(function(mod, x), expected)
    assert first.fetched == fetches[:1]
    assert successor.fetched == fetches[1:]


@pytest.mark.parametrize("function, fetches", LOOKUPS)
def test_np_methods_are_called_with_their_object(mod, module_globals, function, fetches):
    x = np.array([0.0, 1.0, -2.0])
    expected = function(mod, x)
    numpy_like = NumpyByMethods()
    module_globals("np", numpy_like)
    assert_same_bits(function(mod, x), expected)
    assert [name for name, _, _ in numpy_like.calls] == [name for name in fetches if name != "float64"]


def test_np_functions_receive_the_documented_arguments(mod, module_globals):
    numpy_like = NumpyByMethods()
    module_globals("np", numpy_like)
    x = np.array([0.0, 1.0, -2.0])
    mod.sech_cy(x, 2.5)
    (_, (exp_x,), _), (_, (negated_x,), _), isclose, zeros_like, any_ = numpy_like.calls
    assert exp_x is x
    assert_same_bits(negated_x, -x)
    denominator, boxed = isclose[1]
    assert type(boxed) is float and boxed == 2.5
    assert_same_bits(denominator, np.exp(x) + np.exp(-x))
    assert zeros_like[1][0] is denominator
    (small_denominator,) = any_[1]
    assert type(small_denominator) is np.ndarray and small_denominator.dtype == np.bool_

    numpy_like.calls.clear()
    mod.sech_cy_0(x)
    assert numpy_like.calls == [("empty", (3,), {"dtype": np.float64})]
    assert type(numpy_like.calls[0][1][0]) is int

    numpy_like.calls.clear()
    mod.quasi_sech_cy(x, 2.0, 3.0)
    name, (product, steepness), _ = numpy_like.calls[0]
    assert name == "power"
    assert_same_bits(product, x * 2.0)
    assert type(steepness) is float and steepness == 3.0


@pytest.mark.parametrize(
    "function, line",
    [
        pytest.param(sech_cy, 27, id="sech_cy"),
        pytest.param(sech_cy_0, 50, id="sech_cy_0"),
        pytest.param(quasi_sech_cy, 75, id="quasi_sech_cy"),
    ],
)
def test_np_missing_fails_with_name_error_then_the_builtin_serves(mod, monkeypatch, no_builtin_np, function, line):
    x = np.array([0.0, 1.0, -2.0])
    expected = function(mod, x)
    monkeypatch.delitem(mod.__dict__, "np")
    error = raised(function, mod, x)
    assert type(error) is NameError
    assert str(error) == "name 'np' is not defined"
    assert module_entries(error) == [(qualified(function.__name__), line)]

    stand_in = NumpyStandIn()
    monkeypatch.setattr(builtins, "np", stand_in, raising=False)
    assert_same_bits(function(mod, x), expected)
    assert stand_in.fetched


def test_module_global_np_wins_over_the_builtin(mod, monkeypatch):
    builtin = NumpyStandIn()
    monkeypatch.setattr(builtins, "np", builtin, raising=False)
    mod.sech_cy(np.array([1.0]))
    assert builtin.fetched == []


class PowerRecorder(NumpyStandIn):
    def __init__(self):
        super().__init__(power=self._power)
        self.powered = []

    def _power(self, a, b):
        self.powered.append(np.power(a, b))
        return self.powered[-1]


def test_quasi_sech_cy_without_sech_cy_fails_after_power(mod, module_globals, monkeypatch):
    monkeypatch.delattr(builtins, "sech_cy", raising=False)
    recorder = PowerRecorder()
    module_globals("np", recorder)
    monkeypatch.delitem(mod.__dict__, "sech_cy")
    error = raised(mod.quasi_sech_cy, np.array([1.0, 2.0]), 1.0, 2.0)
    assert type(error) is NameError
    assert str(error) == "name 'sech_cy' is not defined"
    assert module_entries(error) == [(qualified("quasi_sech_cy"), 76)]
    assert len(recorder.powered) == 1

    seen = []
    monkeypatch.setattr(builtins, "sech_cy", lambda a: seen.append(a) or "from builtins", raising=False)
    assert mod.quasi_sech_cy(np.array([1.0, 2.0]), 1.0, 2.0) == "from builtins"
    assert seen[0] is recorder.powered[1]


def test_quasi_sech_cy_calls_whatever_sech_cy_is_bound_to(mod, module_globals):
    recorder = PowerRecorder()
    module_globals("np", recorder)
    received = []
    result = object()

    def replacement(*args, **kwargs):
        received.append((args, kwargs))
        return result

    module_globals("sech_cy", replacement)
    x = np.array([0.5, -1.5, 4.0])
    assert mod.quasi_sech_cy(x, 2.0, 3.0) is result  # returned as it is, unchecked
    (((powered_x,), keywords),) = received
    assert keywords == {}
    assert powered_x is recorder.powered[0]
    assert_same_bits(powered_x, np.power(x * 2.0, 3.0))

    error_from_replacement = ArithmeticError("from the replacement")

    def failing(a):
        raise error_from_replacement

    module_globals("sech_cy", failing)
    error = raised(mod.quasi_sech_cy, x, 2.0, 3.0)
    assert error is error_from_replacement
    assert module_entries(error) == [(qualified("quasi_sech_cy"), 76)]


def test_sech_cy_0_writes_through_the_stride_of_the_array_empty_gives(mod, module_globals):
    x = np.array([0.0, 1.0, -2.0, np.inf])
    backing = np.full(3 * x.size, 7.0)
    strided = backing[::-3]
    module_globals("np", NumpyStandIn(empty=lambda n, dtype: strided))
    result = mod.sech_cy_0(x)
    module_globals("np", np)
    assert result is strided
    assert_same_bits(np.ascontiguousarray(result), mod.sech_cy_0(x))
    untouched = np.ones(backing.size, dtype=bool)
    untouched[::-3] = False
    assert (backing[untouched] == 7.0).all()


# --- warnings ------------------------------------------------------------------


def test_sech_cy_0_never_warns(mod):
    with warnings.catch_warnings(), np.errstate(all="warn"):
        warnings.simplefilter("error")
        result = mod.sech_cy_0(np.array([1000.0, -1000.0, np.inf, np.nan]))
    assert result[:3].tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(lambda m: m.sech_cy(np.array([1000.0])), "overflow encountered in exp", id="sech_cy"),
        pytest.param(
            lambda m: m.quasi_sech_cy(np.array([1000.0]), 1.0, 1.0),
            "overflow encountered in exp",
            id="quasi_sech_cy-overflow",
        ),
        pytest.param(
            lambda m: m.quasi_sech_cy(np.array([-1.0]), 1.0, 0.5),
            "invalid value encountered in power",
            id="quasi_sech_cy-invalid",
        ),
    ],
)
def test_numpy_warns_under_its_default_error_state(mod, call, message):
    with np.errstate(all="warn", under="ignore"), pytest.warns(RuntimeWarning, match=f"^{message}$"):
        result = call(mod)
    assert result.shape == (1,)


# --- releases -----------------------------------------------------------------------


class LoggedBuffer(np.ndarray):
    """Logs each request for its buffer to the list in `log`, which NumPy's
    results computed from it share."""

    def __array_finalize__(self, obj):
        self.log = getattr(obj, "log", [])

    def __buffer__(self, flags):
        self.log.append("buffer")
        return memoryview(self.view(np.ndarray))


class LoggedTruth:
    def __init__(self, log, value):
        self.log, self.value = log, value

    def __bool__(self):
        self.log.append("truth")
        return self.value


class ReleaseLogging:
    """Stands in for NumPy, giving a new callable at every fetch and logging
    when each is released; `wrap` may change what the function `name` returns."""

    def __init__(self, name, wrap):
        self.log = []
        self._name, self._wrap = name, wrap

    def __getattr__(self, attribute):
        target = getattr(np, attribute)
        if attribute != self._name:
            return target
        log, wrap = self.log, self._wrap

        def forward(*args, **kwargs):
            for argument in args:
                if isinstance(argument, np.ndarray):
                    weakref.finalize(argument, log.append, "argument released")
            return wrap(target(*args, **kwargs), log)

        weakref.finalize(forward, log.append, f"{attribute} released")
        return forward


def _logged_array(result, log):
    result = result.view(LoggedBuffer)
    result.log = log
    return result


@pytest.mark.parametrize(
    "call, name, wrap, log",
    [
        pytest.param(sech_cy, "isclose", _logged_array, ["isclose released", "buffer"], id="sech_cy-isclose"),
        pytest.param(sech_cy, "zeros_like", _logged_array, ["zeros_like released", "buffer"], id="sech_cy-zeros_like"),
        pytest.param(
            sech_cy,
            "any",
            lambda result, log: LoggedTruth(log, bool(result)),
            ["any released", "truth"],
            id="sech_cy-any",
        ),
        pytest.param(sech_cy_0, "empty", _logged_array, ["empty released", "buffer"], id="sech_cy_0-empty"),
        pytest.param(
            quasi_sech_cy,
            "power",
            _logged_array,
            ["argument released", "power released", "buffer"],
            id="quasi_sech_cy-power",
        ),
    ],
)
def test_numpy_callables_and_temporaries_are_released_right_after_the_call(mod, module_globals, call, name, wrap, log):
    x = np.array([0.0, 1.0, -2.0])
    expected = call(mod, x)
    stand_in = ReleaseLogging(name, wrap)
    module_globals("np", stand_in)
    result = call(mod, x)
    assert_same_bits(np.asarray(result), np.asarray(expected))
    assert stand_in.log[: len(log)] == log


class FinalisedLocal(np.ndarray):
    """When finalised, reports the functions that the traceback of `pending`
    names at that moment: a kernel must add its entry before it drops the
    array locals, whose finalisers may inspect the failure."""

    def __del__(self):
        if "pending" in self.__dict__:
            names, entry = [], self.pending.__traceback__
            while entry is not None:
                names.append(entry.tb_frame.f_code.co_name)
                entry = entry.tb_next
            self.report.append(names)


def _refusing(pending, report):
    """A callable that marks its first argument, a kernel's array local, and raises `pending`."""

    def refuse(local, *rest):
        local.pending, local.report = pending, report
        del local, rest  # so that the raising frame keeps no reference to the local
        raise pending

    return refuse


def _as_finalised(function):
    return lambda *args: function(*args).view(FinalisedLocal)


@pytest.mark.parametrize(
    "name, arguments, refused_global, numpy_overrides",
    [
        pytest.param("sech_cy", (), None, {"exp": _as_finalised(np.exp)}, id="sech_cy-denominator"),
        pytest.param(
            "quasi_sech_cy", (1.0, 1.0), "sech_cy", {"power": _as_finalised(np.power)}, id="quasi_sech_cy-powered_x"
        ),
    ],
)
def test_array_locals_are_dropped_after_the_traceback_entry(
    mod, module_globals, name, arguments, refused_global, numpy_overrides
):
    pending, report = RuntimeError("refused"), []
    refuse = _refusing(pending, report)
    if refused_global is None:
        module_globals("np", NumpyStandIn(isclose=refuse, **numpy_overrides))
    else:
        module_globals("np", NumpyStandIn(**numpy_overrides))
        module_globals(refused_global, refuse)
    with pytest.raises(RuntimeError) as raised:
        getattr(mod, name)(np.array([0.5, 1.0]), *arguments)
    assert raised.value is pending
    assert report == [[qualified(name), "refuse"]]
