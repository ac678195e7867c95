"""A hostile environment: module globals replaced by objects that misbehave,
arguments whose conversions or comparisons raise, buffers whose exporters
misbehave, protocol slots that fail without an exception, memory that runs
out, and calls close to the recursion limit. Each gives its documented error
(or its documented result), leaves the input array as it was, and leaks
nothing when repeated."""

import inspect
import json
import sys

import numpy as np
import pytest

from conftest import MODULE_NAME, module_entries, qualified, run_python
from numpy_stand_ins import ACCEPTED, STAND_IN_NP
from numpy_stand_ins import call as stand_in_call
from reliability_support import (
    ALLOCATION_FAILURE_PRELUDE,
    MODULE_ENTRIES_PRELUDE,
    TYPE_FROM_SPEC_PRELUDE,
    FakeNumpy,
    IntFromFloat,
    MinusOne,
    RaisingEqualityName,
    RefusedFloat,
    ReleaseRaises,
    assert_no_leak,
)

X = (-2.5, -1.0, 0.0, 0.5, 3.0, 700.0, 710.0)


def sample():
    return np.array(X)


def secant(values):
    """2 / (exp(x) + exp(-x)), overflow giving 0.0, as the module computes it."""
    with np.errstate(over="ignore"):
        return 2.0 / (np.exp(values) + np.exp(-values))


def sech_cy_call(mod, x):
    return mod.sech_cy(x)


def sech_cy_0_call(mod, x):
    return mod.sech_cy_0(x)


def quasi_call(mod, x):
    return mod.quasi_sech_cy(x, 1.0, 1.0)


CALLS = {"sech_cy": sech_cy_call, "sech_cy_0": sech_cy_0_call, "quasi_sech_cy": quasi_call}

DIMENSIONS = "Buffer has wrong number of dimensions (expected 1, got 2)"


def assert_secant(result, x):
    """Within an ulp or so: NumPy's exp and the C library's may differ in the last bit."""
    np.testing.assert_allclose(result, secant(x), rtol=1e-15, atol=0)


def expected_error(expected):
    return expected[0] if isinstance(expected, tuple) else None


# The accepted rows of the stand-in `np` matrix (numpy_stand_ins.py): what
# passes every check is used as it is, and gives the secant.
@pytest.mark.parametrize("name", ACCEPTED)
def test_np_replaced_by_a_namespace_whose_results_pass_every_check(mod, monkeypatch, name):
    row = STAND_IN_NP[name]
    monkeypatch.setattr(mod, "np", row.stand_in())
    x = sample()
    before = x.copy()
    with np.errstate(over="ignore"):
        result = stand_in_call(mod, row, x)
    assert type(result) is row.outcome.result_type
    assert result.dtype == np.float64 and result.shape == x.shape
    assert_secant(result, x)
    assert result is not x
    assert np.array_equal(x, before)


def raising_sech_cy(array):
    raise ArithmeticError("replaced sech_cy refused")


SECH_CY_REPLACEMENTS = {
    # quasi_sech_cy returns what the global gives, unchecked: here, what each
    # replacement gives for x, with powered_x = (x * 2.0) ** 1.0.
    "returns a list": (lambda array: ["not", "an", "array"], lambda x: ["not", "an", "array"]),
    "returns a float32 array": (lambda array: np.zeros(2, np.float32), lambda x: np.zeros(2, np.float32)),
    "returns its argument": (lambda array: array, lambda x: x * 2.0),
    "raises": (raising_sech_cy, (ArithmeticError, "replaced sech_cy refused", [("quasi_sech_cy", 76)])),
}


@pytest.mark.parametrize("name", list(SECH_CY_REPLACEMENTS))
def test_sech_cy_replaced_for_quasi_sech_cy(mod, monkeypatch, name):
    replacement, expected = SECH_CY_REPLACEMENTS[name]
    monkeypatch.setattr(mod, "sech_cy", replacement)
    x = sample()
    before = x.copy()

    def call():
        return mod.quasi_sech_cy(x, 2.0, 1.0)

    if isinstance(expected, tuple):
        error_type, message, entries = expected
        with pytest.raises(error_type) as caught:
            call()
        assert str(caught.value) == message
        assert module_entries(caught.value) == [(qualified(n), line) for n, line in entries]
        # The replacement's own frame lies below (after) the module's entry.
        codes = []
        tb = caught.value.__traceback__
        while tb is not None:
            codes.append(tb.tb_frame.f_code)
            tb = tb.tb_next
        assert codes[-1] is raising_sech_cy.__code__
        assert codes[-2].co_name == qualified("quasi_sech_cy")
    else:
        result, wanted = call(), expected(x)
        assert type(result) is type(wanted)
        np.testing.assert_array_equal(result, wanted)
    assert np.array_equal(x, before)
    assert_no_leak(call, expected_error(expected), [x, replacement], 300)


# --- arguments that misbehave ----------------------------------------------------


class RaisingIndex:
    """Has no float conversion, and its index conversion raises."""

    def __index__(self):
        raise RuntimeError("index refused")


FLOAT_PARAMETERS = {
    "sech_cy den_default": ("sech_cy", lambda x, bad: ((x, bad), {}), 18),
    "sech_cy den_default by keyword": ("sech_cy", lambda x, bad: ((x,), {"den_default": bad}), 18),
    "sech_cy_0 den_default": ("sech_cy_0", lambda x, bad: ((x, bad), {}), 41),
    "quasi_sech_cy peak_width": ("quasi_sech_cy", lambda x, bad: ((x, bad, 1.0), {}), 64),
    "quasi_sech_cy peak_steepness": ("quasi_sech_cy", lambda x, bad: ((x, 1.0, bad), {}), 65),
}
BAD_FLOATS = {
    "__float__ raises": (RefusedFloat, ArithmeticError, "float conversion refused"),
    "__float__ returns an int": (IntFromFloat, TypeError, "IntFromFloat.__float__ returned non-float (type int)"),
    "__index__ raises": (RaisingIndex, RuntimeError, "index refused"),
}


@pytest.mark.parametrize("bad", list(BAD_FLOATS))
@pytest.mark.parametrize("parameter", list(FLOAT_PARAMETERS))
def test_float_parameter_whose_conversion_misbehaves(mod, parameter, bad):
    function_name, arguments, line = FLOAT_PARAMETERS[parameter]
    cls, error_type, message = BAD_FLOATS[bad]
    function, x, obj = getattr(mod, function_name), sample(), cls()
    before = x.copy()
    # A wrong type of x as well: the conversion is examined first.
    for first in (x, [1.0]):
        args, kwargs = arguments(first, obj)
        with pytest.raises(error_type) as caught:
            function(*args, **kwargs)
        assert str(caught.value) == message
        assert module_entries(caught.value) == [(qualified(function_name), line)]
    args, kwargs = arguments(x, obj)
    assert np.array_equal(x, before)
    assert_no_leak(lambda: function(*args, **kwargs), error_type, [x, obj], 300)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_conversion_to_minus_one_is_a_value(mod):
    x = sample()
    for function in (mod.sech_cy, mod.sech_cy_0):
        np.testing.assert_array_equal(function(x, MinusOne()), function(x, -1.0))
    np.testing.assert_array_equal(mod.quasi_sech_cy(x, MinusOne(), MinusOne()), mod.quasi_sech_cy(x, -1.0, -1.0))


KEYWORD_CALLS = {
    # The name compared first is the raising one in each row.
    "sech_cy den_default": ("sech_cy", lambda x, name: ((x,), {name("den_default"): 1.0}), 18),
    "sech_cy x after x by position": ("sech_cy", lambda x, name: ((x,), {name("x"): x}), 18),
    "sech_cy_0 x": ("sech_cy_0", lambda x, name: ((), {name("x"): x}), 39),
    "quasi_sech_cy peak_width": (
        "quasi_sech_cy",
        lambda x, name: ((x,), {"peak_steepness": 1.0, name("peak_width"): 1.0}),
        63,
    ),
}


@pytest.mark.parametrize("row", list(KEYWORD_CALLS))
def test_keyword_name_whose_equality_raises(mod, row):
    function_name, arguments, line = KEYWORD_CALLS[row]
    function, x = getattr(mod, function_name), sample()
    args, kwargs = arguments(x, RaisingEqualityName)
    with pytest.raises(LookupError) as caught:
        function(*args, **kwargs)
    assert str(caught.value) == "keyword comparison refused"
    assert module_entries(caught.value) == [(qualified(function_name), line)]
    assert_no_leak(lambda: function(*args, **kwargs), LookupError, [x, *kwargs], 300)


# --- exporters that misbehave ----------------------------------------------------


@pytest.mark.parametrize("function", ["sech_cy_0", "quasi_sech_cy"])
def test_exporter_whose_release_raises(mod, monkeypatch, function):
    """The release error cannot be raised from a release: Python reports it as
    unraisable, and the call's own outcome stands."""
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info.exc_value))
    x = sample().view(ReleaseRaises)
    with np.errstate(over="ignore"):
        result = CALLS[function](mod, x)
    assert_secant(result, sample())
    assert reported and all(isinstance(error, RuntimeError) for error in reported)
    # With a failure pending, the release neither replaces nor hides it.
    reported.clear()
    with pytest.raises(ValueError) as caught:
        CALLS[function](mod, np.zeros((2, 2)).view(ReleaseRaises))
    assert str(caught.value) == DIMENSIONS
    assert len(reported) == 1 and isinstance(reported[0], RuntimeError)


class ShortExport(np.ndarray):
    """An array of seven items whose exporter hands out a buffer of two,
    allocated apart: reading past it is reading past an allocation."""

    def __buffer__(self, flags):
        return memoryview(bytearray(np.array([0.0, 1.0]).tobytes())).cast("d")


def test_element_loop_reads_only_the_exported_items(mod):
    """Refusing such an exporter would do as well; reading past its buffer would not."""
    x = sample().view(ShortExport)
    try:
        result = mod.sech_cy_0(x)
    except ValueError:
        return
    assert len(result) <= 2
    assert_secant(result, np.array([0.0, 1.0])[: len(result)])


# --- protocol slots that fail without saying why ------------------------------
#
# A native slot (a buffer export, a number operation, a subscript) may report
# failure without setting an exception: NumPy's boolean selection does so when
# an allocation fails inside it. CPython turns such a result of a called
# function into SystemError; the module must not do worse than that. Each case
# runs in a child interpreter, with an ndarray subtype made through the C API
# whose one slot fails silently.

SILENT_SLOT_PRELUDE = (
    TYPE_FROM_SPEC_PRELUDE
    + MODULE_ENTRIES_PRELUDE
    + inspect.getsource(FakeNumpy)
    + """
kept = []

def silently_failing(slot, *argument_types, failure):
    result = ctypes.c_int if failure == -1 else ctypes.c_void_p
    callback = ctypes.CFUNCTYPE(result, *argument_types)(lambda *args: failure)
    slots = (Slot * 2)(Slot(slot, ctypes.cast(callback, ctypes.c_void_p)), Slot(0, None))
    spec = Spec(b"hostile.SilentSlot", 0, 0, 1 << 18, slots)
    kept.extend([callback, slots, spec])
    return from_spec(ctypes.byref(spec), (np.ndarray,))

P = ctypes.c_void_p
NULL = None

x = np.array([0.0, 1.0, -2.0])
"""
)

SILENT_SLOTS = {
    # the set-up (slot numbers from typeslots.h) and the traceback entries of the failure
    "x buffer export, sech_cy": (
        "T = silently_failing(1, P, P, ctypes.c_int, failure=-1)\ncall = lambda: mod.sech_cy(x.view(T))",
        [("sech_cy", 18)],
    ),
    "x buffer export, sech_cy_0": (
        "T = silently_failing(1, P, P, ctypes.c_int, failure=-1)\ncall = lambda: mod.sech_cy_0(x.view(T))",
        [("sech_cy_0", 39)],
    ),
    "x buffer export, quasi_sech_cy": (
        "T = silently_failing(1, P, P, ctypes.c_int, failure=-1)\n"
        "call = lambda: mod.quasi_sech_cy(x.view(T), 1.0, 1.0)",
        [("quasi_sech_cy", 63)],
    ),
    "negation of x": (
        "T = silently_failing(30, P, failure=NULL)\n"
        "mod.np = FakeNumpy(exp=lambda a: np.exp(np.asarray(a)))\n"
        "call = lambda: mod.sech_cy(x.view(T))",
        [("sech_cy", 27)],
    ),
    "inversion of the mask": (
        "T = silently_failing(27, P, failure=NULL)\n"
        "mod.np = FakeNumpy(isclose=lambda a, b: np.isclose(a, b).view(T))\n"
        "call = lambda: mod.sech_cy(x)",
        [("sech_cy", 30)],
    ),
    "truth of any": (
        "T = silently_failing(9, P, failure=-1)\n"
        "mod.np = FakeNumpy(any=lambda a: np.zeros(2).view(T))\n"
        "call = lambda: mod.sech_cy(x)",
        [("sech_cy", 32)],
    ),
    "boolean selection": (
        "T = silently_failing(5, P, P, failure=NULL)\n"
        "mod.np = FakeNumpy(exp=lambda a: np.exp(a).view(T), isclose=lambda a, b: np.zeros(a.shape, bool),\n"
        "                   any=lambda a: True)\n"
        "call = lambda: mod.sech_cy(x)",
        [("sech_cy", 33)],
    ),
    "masked assignment": (
        "T = silently_failing(3, P, P, P, failure=-1)\n"
        "mod.np = FakeNumpy(zeros_like=lambda a: np.zeros_like(a).view(T), any=lambda a: True)\n"
        "call = lambda: mod.sech_cy(x)",
        [("sech_cy", 33)],
    ),
    "whole division": (
        "T = silently_failing(37, P, P, failure=NULL)\n"
        "mod.np = FakeNumpy(exp=lambda a: np.exp(a).view(T), isclose=lambda a, b: np.zeros(a.shape, bool),\n"
        "                   zeros_like=lambda a: np.zeros(a.shape))\n"
        "call = lambda: mod.sech_cy(x)",
        [("sech_cy", 35)],
    ),
    "multiplication by peak_width": (
        "T = silently_failing(29, P, P, failure=NULL)\ncall = lambda: mod.quasi_sech_cy(x.view(T), 1.0, 1.0)",
        [("quasi_sech_cy", 75)],
    ),
}

SILENT_SLOT_REPORT = """
try:
    call()
except Exception as error:
    print(json.dumps([type(error).__name__, module_entries(error)]))
mod.np = np
print(json.dumps(mod.sech_cy(np.zeros(1)).tolist()))
"""


@pytest.mark.parametrize("case", list(SILENT_SLOTS))
def test_slot_failing_without_an_exception_gives_system_error(case):
    setup, entries = SILENT_SLOTS[case]
    process = run_python(SILENT_SLOT_PRELUDE + setup + SILENT_SLOT_REPORT, check=False)
    assert process.returncode == 0, process.stderr[-2000:]
    lines = process.stdout.splitlines()
    assert json.loads(lines[0]) == ["SystemError", [[qualified(name), line] for name, line in entries]]
    # The interpreter goes on working.
    assert json.loads(lines[1]) == [1.0]


# --- memory that runs out ----------------------------------------------------
#
# One allocation fails, at each place in turn, while the module binds, converts,
# refuses a buffer, makes its traceback entry (with an empty cache: the code
# object, the cache array, the frame) or runs the element loop. The paths here
# call no NumPy code written in Python, whose own failure paths are not the
# module's: each gives the right result, its own error, or MemoryError.

EXHAUSTION = (
    ALLOCATION_FAILURE_PRELUDE
    + f"""
import {MODULE_NAME} as mod

x = np.array([0.0, 1.0, -2.0])
paths = {{
    "sech_cy_0": lambda: mod.sech_cy_0(x),
    "sech_cy_0 keyword": lambda: mod.sech_cy_0(x, den_default=2.0),
    "binding": lambda: mod.sech_cy(),
    "conversion": lambda: mod.quasi_sech_cy(x, 1.0, "steep"),
    "buffer refused": lambda: mod.sech_cy(x.reshape(3, 1)),
}}

def seen(call, failing=None):
    # The error, or the result with its values.
    failed, made = outcome(call, failing)
    return failed if made is None else ["result", made.tolist()]

# Without failures (this leaves the traceback cache empty: these paths fail at lines of their
# own), then with each allocation of the call failing in turn.
references = sys.getrefcount(x)
report = {{}}
for name, call in paths.items():
    others = []
    for k in range(150):
        got = seen(call, failing=k)
        if got not in others:
            others.append(got)
    baseline = seen(call)
    report[name] = {{"baseline": baseline, "others": [o for o in others if o != baseline]}}

def code_of_failure():
    try:
        mod.sech_cy()
    except TypeError as error:
        tb = error.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        return tb.tb_frame.f_code

print(json.dumps({{
    "paths": report,
    "references": sys.getrefcount(x) - references,
    "one code object": code_of_failure() is code_of_failure(),
    "works": mod.sech_cy_0(x).tolist() == seen(paths["sech_cy_0"])[1],
}}))
"""
)

SECANTS = [1.0, 0.6480542736638853, 0.2658022288340797]
EXHAUSTION_PATHS = {
    # the outcome without failures, and the lines a MemoryError may be reported at
    "sech_cy_0": (["result", SECANTS], {39, 50}),
    "sech_cy_0 keyword": (["result", [0.0, *SECANTS[1:]]], {39, 50}),
    "binding": (["TypeError", [["sech_cy", 18]]], {18}),
    "conversion": (["TypeError", [["quasi_sech_cy", 65]]], {65}),
    "buffer refused": (["ValueError", [["sech_cy", 18]]], {18}),
}


def test_every_single_allocation_failure_is_survived():
    pytest.importorskip("_testcapi")
    process = run_python(EXHAUSTION, env={"PYTHONMALLOC": "malloc"})
    report = json.loads(process.stdout)
    assert report["paths"].keys() == EXHAUSTION_PATHS.keys()
    for name, (baseline, lines) in EXHAUSTION_PATHS.items():
        path = report["paths"][name]
        if baseline[0] == "result":
            assert path["baseline"][0] == "result"
            np.testing.assert_allclose(path["baseline"][1], baseline[1], rtol=1e-15)
        else:
            kind, _, entries = path["baseline"]
            assert [kind, entries] == [baseline[0], [[qualified(f), line] for f, line in baseline[1]]]
        # Failures were injected, and each gave MemoryError with at most the call's own entry;
        # or, with no entry of the module, SystemError "error return without exception set",
        # which the interpreter gives for some of the same failures around a call of len() too.
        assert path["others"], name
        for other in path["others"]:
            kind, entries = other[0], other[-1]
            assert kind in ("MemoryError", "SystemError"), (name, other)
            assert len(entries) <= 1 and {line for _, line in entries} <= lines, (name, entries)
            assert kind == "MemoryError" or entries == [], (name, kind, entries)
    assert report["references"] == 0
    assert report["one code object"] and report["works"]


# --- close to the recursion limit ------------------------------------------------


@pytest.fixture
def low_recursion_limit():
    """A limit a little above the current depth, so that recursion gives out fast
    (and within the C stack, even in a sanitizer build)."""
    limit = sys.getrecursionlimit()
    depth = 0
    frame = sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    sys.setrecursionlimit(depth + 120)
    yield depth + 120
    sys.setrecursionlimit(limit)


def at_depth(depth, thunk):
    if depth == 0:
        return thunk()
    return at_depth(depth - 1, thunk)


@pytest.mark.parametrize("function", ["sech_cy", "sech_cy_0", "quasi_sech_cy"])
def test_calls_at_every_depth_up_to_the_recursion_limit(mod, monkeypatch, low_recursion_limit, function):
    """NumPy is reached through Python functions here, so each call needs frames
    of its own: close to the limit it succeeds or raises RecursionError, cleanly."""
    monkeypatch.setattr(
        mod,
        "np",
        FakeNumpy(
            exp=lambda a: np.exp(a), empty=lambda n, dtype: np.empty(n, dtype), power=lambda a, b: np.power(a, b)
        ),
    )
    x = sample()
    before = x.copy()
    outcomes = set()
    for depth in range(low_recursion_limit):
        try:
            with np.errstate(over="ignore"):
                result = at_depth(depth, lambda: CALLS[function](mod, x))
        except RecursionError as error:
            # Raised before the module was entered, or inside it and passed on.
            outcomes.add("raised inside" if module_entries(error) else "raised before")
        else:
            assert_secant(result, x)
            outcomes.add("result")
        assert np.array_equal(x, before)
    assert outcomes == {"result", "raised inside", "raised before"}
    with np.errstate(over="ignore"):
        assert_secant(CALLS[function](mod, x), x)


def test_recursion_through_the_module_unwinds_cleanly(mod, monkeypatch, low_recursion_limit):
    """np.exp calling sech_cy again: every level adds its own entry at line 27 as
    the RecursionError passes through, and afterwards the interpreter works."""
    monkeypatch.setattr(mod, "np", FakeNumpy(exp=lambda a: mod.sech_cy(a)))
    x = sample()
    with pytest.raises(RecursionError) as caught:
        mod.sech_cy(x)
    entries = module_entries(caught.value)
    assert len(entries) > 10
    assert set(entries) == {(qualified("sech_cy"), 27)}
    monkeypatch.undo()
    with np.errstate(over="ignore"):
        assert_secant(mod.sech_cy(x), x)


def test_recursion_through_the_sech_cy_global_unwinds_cleanly(mod, monkeypatch, low_recursion_limit):
    monkeypatch.setattr(mod, "sech_cy", lambda array: mod.quasi_sech_cy(array, 1.0, 1.0))
    x = sample()
    with pytest.raises(RecursionError) as caught:
        mod.quasi_sech_cy(x, 1.0, 1.0)
    entries = module_entries(caught.value)
    assert len(entries) > 10
    assert set(entries) == {(qualified("quasi_sech_cy"), 76)}
    monkeypatch.undo()
    with np.errstate(over="ignore"):
        assert_secant(mod.quasi_sech_cy(x, 1.0, 1.0), x)
