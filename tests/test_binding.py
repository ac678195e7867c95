"""Argument binding of the three functions: counts, keywords, conversions and the test of `x`.

Every case goes through the real functions. Failures of binding and conversion
carry exactly one traceback entry from the module, at a fixed line; a wrong
type of `x` carries none.
"""

import ctypes
import itertools
import sys
import warnings

import numpy as np
import pytest

import reliability_support
from conftest import innermost_entry, module_entries, qualified
from reliability_support import IntFromFloat, MinusOne, PlainSubclassName, RaisingEqualityName, RefusedFloat

A = np.array([0.0, 0.5, -1.0, 3.0])

BINDING_LINE = {"sech_cy": 18, "sech_cy_0": 39, "quasi_sech_cy": 63}


def call(mod, function, *args, **kwargs):
    # Only for plain str keywords: a hostile keyword name would meet this
    # helper's own binding before the module's.
    return getattr(mod, function)(*args, **kwargs)


def fast_call(callable_, positional, keyword_names=None, keyword_values=()):
    """Calls `callable_` by the vectorcall protocol with any keyword names,
    str or not, bypassing the keyword dictionary that a Python call builds."""
    vectorcall = ctypes.pythonapi.PyObject_Vectorcall
    vectorcall.restype = ctypes.py_object
    vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    values = [*positional, *keyword_values]
    vector = (ctypes.py_object * max(len(values), 1))(*values)
    names = None if keyword_names is None else id(keyword_names)  # kept alive by the argument
    return vectorcall(callable_, ctypes.addressof(vector), len(positional), names)


def assert_single_entry(error, function, line):
    assert module_entries(error) == [(qualified(function), line)]
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    if tb.tb_frame.f_code.co_name in ("__eq__", "__float__"):
        # Raised by a hostile method that the entry called: the entry stands
        # just above that method's frame, as a Python caller would.
        assert tb.tb_frame.f_code.co_filename == reliability_support.__file__
    else:
        assert innermost_entry(error) == (qualified(function), line)


class RecordingNumpy:
    """numpy, except that the functions named by `recorded` note their arguments."""

    def __init__(self, *recorded):
        self.calls = {name: [] for name in recorded}
        for name in recorded:
            setattr(self, name, self._recorder(name))

    def _recorder(self, name):
        def record(*args, **kwargs):
            self.calls[name].append(args)
            return getattr(np, name)(*args, **kwargs)

        return record

    def __getattr__(self, name):
        return getattr(np, name)


@pytest.fixture
def recording_np(mod, monkeypatch):
    def install(*recorded):
        stand_in = RecordingNumpy(*recorded)
        monkeypatch.setattr(mod, "np", stand_in)
        return stand_in

    return install


# --- hostile fixtures: each misbehaves in exactly one way ---------------------


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatSubclassIgnoringFloat(float):
    """A float subclass: its value is read, its __float__ never called."""

    def __float__(self):
        raise AssertionError("__float__ of a float subclass called")


class ArrayLike:
    """Convertible by NumPy, but not an ndarray: the entry does not convert."""

    def __array__(self, dtype=None, copy=None):
        return np.array([0.0])


class ClaimsToBeArray:
    """isinstance(obj, np.ndarray) is true through __class__; its type is not."""

    @property
    def __class__(self):
        return np.ndarray


class Subarray(np.ndarray):
    pass


class SubSubarray(Subarray):
    pass


# --- counts and keywords ------------------------------------------------------

BINDING_FAILURES = [
    ("sech_cy", (), {}, "sech_cy() takes at least 1 positional argument (0 given)"),
    ("sech_cy", (A, 0.0, 0.0), {}, "sech_cy() takes at most 2 positional arguments (3 given)"),
    ("sech_cy", (A, 0.0, 0.0), {"y": 1.0}, "sech_cy() takes at most 2 positional arguments (3 given)"),
    ("sech_cy", (A, 0.0, 0.0), {"x": A}, "sech_cy() takes at most 2 positional arguments (3 given)"),
    ("sech_cy", (), {"den_default": 1.0}, "sech_cy() takes at least 1 positional argument (0 given)"),
    ("sech_cy", (A,), {"x": A}, "sech_cy() got multiple values for keyword argument 'x'"),
    ("sech_cy", (A, 1.0), {"den_default": 1.0}, "sech_cy() got multiple values for keyword argument 'den_default'"),
    ("sech_cy", (A,), {"y": 1.0}, "sech_cy() got an unexpected keyword argument 'y'"),
    # the full-width letter: source code would fold it to x, a dictionary does not
    ("sech_cy", (), {"\uff58": A}, "sech_cy() got an unexpected keyword argument '\uff58'"),
    ("sech_cy_0", (), {}, "sech_cy_0() takes at least 1 positional argument (0 given)"),
    ("sech_cy_0", (A, 0.0, 0.0), {}, "sech_cy_0() takes at most 2 positional arguments (3 given)"),
    ("sech_cy_0", (A, 0.0, 0.0, 0.0), {"y": 1.0}, "sech_cy_0() takes at most 2 positional arguments (4 given)"),
    ("sech_cy_0", (), {"den_default": 1.0}, "sech_cy_0() takes at least 1 positional argument (0 given)"),
    ("sech_cy_0", (A,), {"x": A}, "sech_cy_0() got multiple values for keyword argument 'x'"),
    ("sech_cy_0", (A,), {"X": A}, "sech_cy_0() got an unexpected keyword argument 'X'"),
    ("quasi_sech_cy", (), {}, "quasi_sech_cy() takes exactly 3 positional arguments (0 given)"),
    ("quasi_sech_cy", (A, 1.0), {}, "quasi_sech_cy() takes exactly 3 positional arguments (2 given)"),
    ("quasi_sech_cy", (A, 1.0, 1.0, 1.0), {}, "quasi_sech_cy() takes exactly 3 positional arguments (4 given)"),
    (
        "quasi_sech_cy",
        (A, 1.0, 1.0, 1.0),
        {"peak_width": 1.0},
        "quasi_sech_cy() takes exactly 3 positional arguments (4 given)",
    ),
    (
        "quasi_sech_cy",
        (),
        {"x": A, "peak_steepness": 2.0},
        "quasi_sech_cy() takes exactly 3 positional arguments (1 given)",
    ),
    ("quasi_sech_cy", (A,), {"peak_steepness": 2.0}, "quasi_sech_cy() takes exactly 3 positional arguments (1 given)"),
    ("quasi_sech_cy", (A,), {"peak_width": 2.0}, "quasi_sech_cy() takes exactly 3 positional arguments (2 given)"),
    (
        "quasi_sech_cy",
        (),
        {"peak_width": 1.0, "peak_steepness": 2.0},
        "quasi_sech_cy() takes exactly 3 positional arguments (0 given)",
    ),
    (
        "quasi_sech_cy",
        (A, 1.0, 1.0),
        {"peak_width": 1.0},
        "quasi_sech_cy() got multiple values for keyword argument 'peak_width'",
    ),
    (
        "quasi_sech_cy",
        (A, 1.0),
        {"steepness": 1.0},
        "quasi_sech_cy() got an unexpected keyword argument 'steepness'",
    ),
]


@pytest.mark.parametrize(
    "function, args, kwargs, message",
    BINDING_FAILURES,
    ids=[f"{row[0]}-{row[3].split('() ')[1]}-{'+'.join(row[2]) or 'positional'}" for row in BINDING_FAILURES],
)
def test_binding_failure(mod, function, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(mod, function, *args, **kwargs)
    assert str(info.value) == message
    assert_single_entry(info.value, function, BINDING_LINE[function])


ORDER_CASES = [
    # keywords in the order given
    ("sech_cy", ([1.0],), {"y": 1.0, "x": A}, "sech_cy() got an unexpected keyword argument 'y'", 18),
    ("sech_cy", ([1.0],), {"x": A, "y": 1.0}, "sech_cy() got multiple values for keyword argument 'x'", 18),
    # every keyword before the missing parameter
    (
        "quasi_sech_cy",
        (),
        {"peak_steepness": 1.0, "y": 2.0},
        "quasi_sech_cy() got an unexpected keyword argument 'y'",
        63,
    ),
    # the missing parameter before any conversion
    (
        "quasi_sech_cy",
        (),
        {"x": A, "peak_width": "wide"},
        "quasi_sech_cy() takes exactly 3 positional arguments (2 given)",
        63,
    ),
    # conversions in parameter order, and before the type of x
    ("quasi_sech_cy", (A, "wide", None), {}, "must be real number, not str", 64),
    ("quasi_sech_cy", (A, 1.0, None), {}, "must be real number, not NoneType", 65),
    ("quasi_sech_cy", ([1.0], 1.0, "steep"), {}, "must be real number, not str", 65),
    ("sech_cy", ([1.0], "0.0"), {}, "must be real number, not str", 18),
    ("sech_cy", (), {"den_default": "0.0", "x": (1.0,)}, "must be real number, not str", 18),
    ("sech_cy_0", ([1.0], "0.0"), {}, "must be real number, not str", 41),
]


@pytest.mark.parametrize(
    "function, args, kwargs, message, line",
    ORDER_CASES,
    ids=[
        "keyword-order-unexpected-first",
        "keyword-order-repeated-first",
        "keywords-before-missing",
        "missing-before-conversion",
        "peak_width-before-peak_steepness",
        "peak_steepness-after-good-peak_width",
        "peak_steepness-before-x",
        "den_default-before-x",
        "den_default-before-x-by-keyword",
        "sech_cy_0-den_default-before-x",
    ],
)
def test_first_error_wins(mod, function, args, kwargs, message, line):
    with pytest.raises(TypeError) as info:
        call(mod, function, *args, **kwargs)
    assert str(info.value) == message
    assert_single_entry(info.value, function, line)


@pytest.mark.parametrize("order", list(itertools.permutations(["x", "peak_width", "peak_steepness"])), ids="-".join)
def test_all_keywords_in_any_order(mod, order):
    values = {"x": A, "peak_width": 0.5, "peak_steepness": 2.0}
    result = mod.quasi_sech_cy(**{name: values[name] for name in order})
    np.testing.assert_array_equal(result, mod.quasi_sech_cy(A, 0.5, 2.0))


@pytest.mark.parametrize("function", ["sech_cy", "sech_cy_0"])
def test_keywords_match_positional_binding(mod, function):
    expected = call(mod, function, A, 2.0)
    np.testing.assert_array_equal(call(mod, function, x=A, den_default=2.0), expected)
    np.testing.assert_array_equal(call(mod, function, den_default=2.0, x=A), expected)
    np.testing.assert_array_equal(call(mod, function, A, den_default=2.0), expected)


def test_keyword_name_not_interned(mod):
    # Not the interned parameter name: found by its text, not by identity.
    name = "".join(["den_", "default"])
    assert name is not mod.sech_cy_0.__code__.co_varnames[1]
    result = mod.sech_cy_0(np.array([0.0, 1.0]), **{name: 2.0})
    np.testing.assert_array_equal(result, mod.sech_cy_0(np.array([0.0, 1.0]), 2.0))
    assert result[0] == 0.0


def test_str_subclass_keyword_names_bind(mod):
    kwargs = {PlainSubclassName("peak_steepness"): 2.0, PlainSubclassName("x"): A, PlainSubclassName("peak_width"): 0.5}
    np.testing.assert_array_equal(mod.quasi_sech_cy(**kwargs), mod.quasi_sech_cy(A, 0.5, 2.0))


@pytest.mark.parametrize(
    "args, name, message",
    [
        ((A,), "y", "sech_cy() got an unexpected keyword argument 'y'"),
        ((A,), "x", "sech_cy() got multiple values for keyword argument 'x'"),
    ],
    ids=["unexpected", "multiple-values"],
)
def test_str_subclass_keyword_name_in_messages(mod, args, name, message):
    with pytest.raises(TypeError) as info:
        mod.sech_cy(*args, **{PlainSubclassName(name): 1.0})
    assert str(info.value) == message
    assert_single_entry(info.value, "sech_cy", 18)


@pytest.mark.parametrize("function", BINDING_LINE)
def test_str_subclass_equality_raising(mod, function):
    with pytest.raises(LookupError) as info:
        # called directly: a Python helper's own binding would compare the name first
        getattr(mod, function)(A, **{RaisingEqualityName("den_default"): 1.0})
    assert str(info.value) == "keyword comparison refused"
    assert_single_entry(info.value, function, BINDING_LINE[function])


def test_too_many_positionals_do_not_compare_keywords(mod):
    with pytest.raises(TypeError) as info:
        mod.sech_cy(A, 0.0, 0.0, **{RaisingEqualityName("den_default"): 1.0})
    assert str(info.value) == "sech_cy() takes at most 2 positional arguments (3 given)"


# --- the fast-call convention -------------------------------------------------


@pytest.mark.parametrize("name", [1, b"den_default", None], ids=["int", "bytes", "None"])
@pytest.mark.parametrize("function", BINDING_LINE)
def test_fast_call_keyword_name_not_str(mod, function, name):
    with pytest.raises(TypeError) as info:
        fast_call(getattr(mod, function), (A,), (name,), (1.0,))
    assert str(info.value) == f"{function}() keywords must be strings"
    assert_single_entry(info.value, function, BINDING_LINE[function])


def test_fast_call_non_str_name_after_a_bound_keyword(mod):
    with pytest.raises(TypeError) as info:
        fast_call(mod.quasi_sech_cy, (A,), ("peak_width", 2), (1.0, 1.0))
    assert str(info.value) == "quasi_sech_cy() keywords must be strings"
    assert_single_entry(info.value, "quasi_sech_cy", 63)


def test_fast_call_too_many_positionals_before_keyword_names(mod):
    with pytest.raises(TypeError) as info:
        fast_call(mod.sech_cy, (A, 0.0, 0.0), (1,), (1.0,))
    assert str(info.value) == "sech_cy() takes at most 2 positional arguments (3 given)"


def test_fast_call_empty_keyword_names_is_no_keywords(mod):
    with pytest.raises(TypeError) as info:
        fast_call(mod.sech_cy, (), ())
    assert str(info.value) == "sech_cy() takes at least 1 positional argument (0 given)"
    assert_single_entry(info.value, "sech_cy", 18)
    np.testing.assert_array_equal(fast_call(mod.sech_cy, (A,), ()), mod.sech_cy(A))


def test_fast_call_keywords_bind(mod):
    result = fast_call(mod.sech_cy_0, (), ("den_default", "x"), (2.0, np.array([0.0, 1.0])))
    np.testing.assert_array_equal(result, mod.sech_cy_0(np.array([0.0, 1.0]), 2.0))


@pytest.mark.parametrize("function", BINDING_LINE)
def test_dictionary_call_with_non_str_key(mod, function):
    with pytest.raises(TypeError) as info:
        getattr(mod, function)(A, **{1: 2.0})
    assert str(info.value) == "keywords must be strings"
    assert module_entries(info.value) == []


def test_empty_keyword_dictionary_is_no_keywords(mod):
    with pytest.raises(TypeError) as info:
        mod.sech_cy(**{})
    assert str(info.value) == "sech_cy() takes at least 1 positional argument (0 given)"
    np.testing.assert_array_equal(mod.sech_cy(A, **{}), mod.sech_cy(A))


# --- conversion of the float parameters ---------------------------------------

CONVERSIONS = [
    (True, 1.0),
    (2, 2.0),
    (-1, -1.0),
    (np.float64(0.25), 0.25),
    (np.int32(3), 3.0),
    (MinusOne(), -1.0),
    (IndexOnly(3), 3.0),
    (1.5, 1.5),
    (FloatSubclassIgnoringFloat(0.75), 0.75),
]
CONVERSION_IDS = [
    "True",
    "int",
    "int-minus-one",
    "np.float64",
    "np.int32",
    "float-minus-one",
    "index-only",
    "float",
    "float-subclass",
]


@pytest.mark.parametrize("value, expected", CONVERSIONS, ids=CONVERSION_IDS)
def test_den_default_conversion(mod, recording_np, value, expected):
    stand_in = recording_np("isclose")
    mod.sech_cy(A, value)
    ((_, boxed),) = stand_in.calls["isclose"]
    assert type(boxed) is float
    assert boxed == expected


@pytest.mark.parametrize("value, expected", CONVERSIONS, ids=CONVERSION_IDS)
def test_peak_conversion(mod, recording_np, value, expected):
    stand_in = recording_np("power")
    mod.quasi_sech_cy(np.array([1.0]), value, value)
    ((product, exponent),) = stand_in.calls["power"]
    assert type(exponent) is float
    assert exponent == expected
    np.testing.assert_array_equal(product, [expected])


def test_sech_cy_0_converted_den_default_is_compared(mod):
    x = np.array([0.0, 1.0])
    np.testing.assert_array_equal(mod.sech_cy_0(x, IndexOnly(2)), mod.sech_cy_0(x, 2.0))
    assert mod.sech_cy_0(x, IndexOnly(2))[0] == 0.0
    # a genuine -1.0 is a value, and matches no denominator
    np.testing.assert_array_equal(mod.sech_cy_0(x, MinusOne()), mod.sech_cy_0(x))


CONVERSION_FAILURES = [
    (None, TypeError, "must be real number, not NoneType"),
    ("1.0", TypeError, "must be real number, not str"),
    (object(), TypeError, "must be real number, not object"),
    (10**400, OverflowError, "int too large to convert to float"),
    (IndexOnly(10**400), OverflowError, "int too large to convert to float"),
    (RefusedFloat(), ArithmeticError, "float conversion refused"),
    (IntFromFloat(), TypeError, "IntFromFloat.__float__ returned non-float (type int)"),
]
CONVERSION_FAILURE_IDS = ["None", "str", "object", "huge-int", "huge-index", "float-raises", "float-returns-int"]

CONVERTED_PARAMETERS = [
    ("sech_cy", 1, 18),
    ("sech_cy_0", 1, 41),
    ("quasi_sech_cy", 1, 64),
    ("quasi_sech_cy", 2, 65),
]


@pytest.mark.parametrize("value, error, message", CONVERSION_FAILURES, ids=CONVERSION_FAILURE_IDS)
@pytest.mark.parametrize(
    "function, position, line",
    CONVERTED_PARAMETERS,
    ids=["sech_cy-den_default", "sech_cy_0-den_default", "quasi_sech_cy-peak_width", "quasi_sech_cy-peak_steepness"],
)
def test_conversion_failure(mod, function, position, line, value, error, message):
    args = [A, 1.0, 1.0] if function == "quasi_sech_cy" else [A, 0.0]
    args[position] = value
    with pytest.raises(error) as info:
        call(mod, function, *args)
    assert type(info.value) is error
    assert str(info.value) == message
    assert_single_entry(info.value, function, line)


# --- the type test of x -------------------------------------------------------

NOT_ARRAYS = [
    ([1.0, 2.0], "list"),
    ((1.0, 2.0), "tuple"),
    (1.0, "float"),
    (memoryview(np.array([1.0])), "memoryview"),
    (ArrayLike(), "ArrayLike"),
    (np.float64(1.0), "numpy.float64"),
    (ClaimsToBeArray(), "ClaimsToBeArray"),
]


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
@pytest.mark.parametrize("x, type_name", NOT_ARRAYS, ids=[name for _, name in NOT_ARRAYS])
@pytest.mark.parametrize("function", BINDING_LINE)
def test_x_of_wrong_type(mod, function, x, type_name, by_keyword):
    rest = {"peak_width": 1.0, "peak_steepness": 1.0} if function == "quasi_sech_cy" else {}
    arguments = ((), {"x": x, **rest}) if by_keyword else ((x, *rest.values()), {})
    with pytest.raises(TypeError) as info:
        call(mod, function, *arguments[0], **arguments[1])
    assert str(info.value) == f"Argument 'x' has incorrect type (expected numpy.ndarray, got {type_name})"
    assert module_entries(info.value) == []


@pytest.mark.parametrize("subclass", [Subarray, SubSubarray])
@pytest.mark.parametrize("function", BINDING_LINE)
def test_ndarray_subclass_passes(mod, function, subclass):
    rest = (0.5, 2.0) if function == "quasi_sech_cy" else ()
    result = call(mod, function, A.view(subclass), *rest)
    np.testing.assert_array_equal(result, call(mod, function, A, *rest))


@pytest.mark.parametrize(
    "function, rest, line, message",
    [
        (
            "sech_cy",
            (),
            27,
            "loop of ufunc does not support argument 0 of type NoneType which has no callable exp method",
        ),
        ("quasi_sech_cy", (1.0, 1.0), 75, "unsupported operand type(s) for *: 'NoneType' and 'float'"),
        (
            "sech_cy_0",
            (),
            49,
            "sech_cy_0() argument 'x' must be a one-dimensional float64 array, not None",
        ),
    ],
    ids=["sech_cy", "quasi_sech_cy", "sech_cy_0"],
)
def test_none_passes_the_entry(mod, function, rest, line, message):
    # The entry lets None through; the kernel is the first to refuse it.
    with pytest.raises(TypeError) as info:
        call(mod, function, None, *rest)
    assert str(info.value) == message
    assert_single_entry(info.value, function, line)


# --- defaults are fixed in the entry ------------------------------------------


@pytest.fixture
def replaced_defaults(mod):
    saved = {name: getattr(mod, name).__defaults__ for name in BINDING_LINE}

    def replace(function, defaults):
        with pytest.warns(RuntimeWarning, match="__defaults__ do not affect"):
            getattr(mod, function).__defaults__ = defaults

    yield replace
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for name, defaults in saved.items():
            getattr(mod, name).__defaults__ = defaults


def test_defaults_do_not_change_sech_cy_0(mod, replaced_defaults):
    replaced_defaults("sech_cy_0", (2.0,))
    assert mod.sech_cy_0.__defaults__ == (2.0,)
    np.testing.assert_array_equal(mod.sech_cy_0(np.array([0.0])), [1.0])


def test_defaults_do_not_change_sech_cy(mod, replaced_defaults, recording_np):
    replaced_defaults("sech_cy", (2.0,))
    stand_in = recording_np("isclose")
    mod.sech_cy(A)
    ((_, boxed),) = stand_in.calls["isclose"]
    assert boxed == 0.0


def test_defaults_do_not_make_quasi_parameters_optional(mod, replaced_defaults):
    replaced_defaults("quasi_sech_cy", (1.0, 1.0))
    with pytest.raises(TypeError) as info:
        mod.quasi_sech_cy(A)
    assert str(info.value) == "quasi_sech_cy() takes exactly 3 positional arguments (1 given)"


# --- what a call holds afterwards ---------------------------------------------


@pytest.mark.parametrize(
    "function, args",
    [
        ("sech_cy", (A, "0.0")),
        ("sech_cy", (A, 0.0, 0.0)),
        ("quasi_sech_cy", (A, 1.0, RefusedFloat())),
        ("sech_cy_0", ([1.0],)),
    ],
    ids=["conversion", "count", "second-conversion", "type-of-x"],
)
def test_failed_binding_keeps_no_reference(mod, function, args):
    held = [arg for arg in args if not isinstance(arg, (float, str))]
    before = [sys.getrefcount(arg) for arg in held]
    with pytest.raises((TypeError, ArithmeticError)):
        call(mod, function, *args)
    assert [sys.getrefcount(arg) for arg in held] == before
