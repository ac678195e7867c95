"""Typed vector intake: the views of `x` and of the kernels' array-typed locals.

Arrays reach the views as `x`, or as what a stand-in for the module global
`np` returns; ndarray subclasses that export through `__buffer__` count the
buffers taken and given back, and can refuse an export.
"""

import sys

import numpy as np
import pytest

from conftest import innermost_entry, module_entries, qualified
from reliability_support import FakeNumpy, ReleaseRaises

VIEW_OF_X_LINE = {"sech_cy": 18, "sech_cy_0": 39, "quasi_sech_cy": 63}
REST = {"sech_cy": (), "sech_cy_0": (), "quasi_sech_cy": (0.5, 2.0)}
VALUES = [0.0, 0.5, -1.5, 3.0, -20.0, 800.0]


def run(mod, function, x):
    return getattr(mod, function)(x, *REST[function])


def assert_single_entry(error, function, line):
    assert module_entries(error) == [(qualified(function), line)]
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    if tb.tb_frame.f_code.co_name == "__buffer__":
        # Raised by an exporter's own method, below the module's entry.
        assert tb.tb_frame.f_code.co_filename == __file__
    else:
        assert innermost_entry(error) == (qualified(function), line)


def returning(name, transform):
    """A stand-in for np.<name> whose result is `transform` of NumPy's."""

    def stand_in(*args, **kwargs):
        return transform(getattr(np, name)(*args, **kwargs))

    return stand_in


@pytest.fixture
def replace_np(mod, monkeypatch):
    def install(**replaced):
        monkeypatch.setattr(mod, "np", FakeNumpy(**replaced))

    return install


# --- exporters that misbehave in exactly one way ------------------------------


class CountingExports(np.ndarray):
    """Counts the buffers that it exports and that are given back."""

    taken = 0
    given_back = 0

    def __buffer__(self, flags):
        type(self).taken += 1
        return self.view(np.ndarray).__buffer__(flags)

    def __release_buffer__(self, view):
        type(self).given_back += 1


class RefusesExport(np.ndarray):
    def __buffer__(self, flags):
        raise BufferError("export refused")


class ExportsOnce(CountingExports):
    """Exports its buffer once; every later request is refused."""

    taken = 0
    given_back = 0

    def __buffer__(self, flags):
        if type(self).taken:
            raise BufferError("exported once already")
        return super().__buffer__(flags)


class Float32Quotient(np.ndarray):
    """An array whose reflected true division yields float32 items."""

    def __rtruediv__(self, other):
        return (other / self.view(np.ndarray)).astype(np.float32)


class InvertsToInt8(np.ndarray):
    def __invert__(self):
        return np.invert(self.view(np.ndarray)).astype(np.int8)


@pytest.fixture
def counting():
    for kind in (CountingExports, ExportsOnce):
        kind.taken = kind.given_back = 0
    yield
    for kind in (CountingExports, ExportsOnce):
        kind.taken = kind.given_back = 0


def padded(dtype, itemsize):
    return np.dtype({"names": ["a"], "formats": [dtype], "itemsize": itemsize})


# --- the view of x --------------------------------------------------------------

F64 = "Buffer dtype mismatch, expected 'float64_t' but got "
BOOL = "Buffer dtype mismatch, expected 'npy_bool' but got "
ZERO_DIMENSIONS = "Buffer has wrong number of dimensions (expected 1, got 0)"
TWO_DIMENSIONS = "Buffer has wrong number of dimensions (expected 1, got 2)"

REFUSED_X = [
    ("0-d", lambda: np.array(1.0), ValueError, ZERO_DIMENSIONS),
    ("2-d", lambda: np.zeros((2, 3)), ValueError, TWO_DIMENSIONS),
    ("2-d-one-row", lambda: np.zeros((1, 3)), ValueError, TWO_DIMENSIONS),
    ("float32", lambda: np.zeros(3, np.float32), ValueError, F64 + "'float'"),
    ("int64", lambda: np.zeros(3, np.int64), ValueError, F64 + "'long'"),
    ("uint64", lambda: np.zeros(3, np.uint64), ValueError, F64 + "'unsigned long'"),
    ("int32", lambda: np.zeros(3, np.int32), ValueError, F64 + "'int'"),
    ("bool", lambda: np.zeros(3, bool), ValueError, F64 + "'bool'"),
    ("complex128", lambda: np.zeros(3, np.complex128), ValueError, F64 + "'complex double'"),
    ("object", lambda: np.zeros(3, object), ValueError, F64 + "Python object"),
    (
        "float16",
        lambda: np.zeros(3, np.float16),
        ValueError,
        "Does not understand character buffer dtype format string ('e')",
    ),
    ("void", lambda: np.zeros(3, "V8"), ValueError, F64 + "end"),
    ("big-endian", lambda: np.zeros(3, ">f8"), ValueError, "Big-endian buffer not supported on little-endian compiler"),
    (
        "big-endian-field",
        lambda: np.zeros(3, [("a", ">f8")]),
        ValueError,
        "Big-endian buffer not supported on little-endian compiler",
    ),
    (
        "two-float64-fields",
        lambda: np.zeros(3, [("a", "<f8"), ("b", "<f8")]),
        ValueError,
        "Buffer dtype mismatch, expected end but got 'double'",
    ),
    (
        "float64-then-int32-field",
        lambda: np.zeros(3, [("a", "<f8"), ("b", "<i4")]),
        ValueError,
        "Buffer dtype mismatch, expected end but got 'int'",
    ),
    (
        "field-padded-to-16",
        lambda: np.zeros(3, padded("<f8", 16)),
        ValueError,
        "Item size of buffer (16 bytes) does not match size of 'float64_t' (8 bytes)",
    ),
    ("sub-array-field", lambda: np.zeros(3, [("a", "<f8", (2,))]), ValueError, "Expected 0 dimension(s), got 1"),
    # refused by the exporter itself, whose exception stands
    ("datetime", lambda: np.zeros(3, "M8[s]"), ValueError, "cannot include dtype 'M' in a buffer"),
    ("exporter-refuses", lambda: np.zeros(3).view(RefusesExport), BufferError, "export refused"),
]
if np.dtype(np.longdouble).itemsize != 8:
    REFUSED_X.append(
        (
            "long-double",
            lambda: np.zeros(3, np.longdouble),
            ValueError,
            F64 + "'long double'",
        )
    )


@pytest.mark.parametrize("make, error, message", [row[1:] for row in REFUSED_X], ids=[row[0] for row in REFUSED_X])
@pytest.mark.parametrize("function", VIEW_OF_X_LINE)
def test_view_of_x_refused(mod, function, make, error, message):
    x = make()
    with pytest.raises(error) as info:
        run(mod, function, x)
    assert type(info.value) is error
    assert str(info.value) == message
    assert_single_entry(info.value, function, VIEW_OF_X_LINE[function])


def _strided():
    return np.array([v for value in VALUES for v in (value, 99.0)])[::2]


def _reversed():
    return np.array(VALUES[::-1])[::-1]


def _read_only():
    x = np.array(VALUES)
    x.flags.writeable = False
    return x


def _record_field():
    # stride 12, not a multiple of the item size; format "=d"
    records = np.zeros(len(VALUES), [("a", "<f8"), ("b", "<i4")])
    records["a"] = VALUES
    return records["a"]


def _unaligned():
    raw = np.zeros(len(VALUES) * 8 + 1, np.uint8)
    x = raw[1:].view(np.float64)
    x[:] = VALUES
    return x


ACCEPTED_LAYOUTS = [
    ("strided", _strided, 16),
    ("reversed", _reversed, -8),
    ("read-only", _read_only, 8),
    ("record-field", _record_field, 12),
    ("unaligned", _unaligned, 8),
    ("little-endian", lambda: np.array(VALUES, "<f8"), 8),
]


@pytest.mark.parametrize(
    "make, stride", [row[1:] for row in ACCEPTED_LAYOUTS], ids=[row[0] for row in ACCEPTED_LAYOUTS]
)
@pytest.mark.parametrize("function", VIEW_OF_X_LINE)
def test_view_of_x_accepted(mod, function, make, stride):
    x = make()
    assert x.strides == (stride,)
    before = x.copy()
    with np.errstate(over="ignore"):
        result = run(mod, function, x)
        expected = run(mod, function, np.ascontiguousarray(x))
    np.testing.assert_array_equal(result, expected)
    assert result.dtype == np.float64 and result.flags.c_contiguous
    np.testing.assert_array_equal(x, before)


def test_one_float64_field_is_accepted(mod):
    records = np.zeros(len(VALUES), [("a", "<f8")])
    records["a"] = VALUES
    # The element loop reads the records' memory as float64 items.
    np.testing.assert_array_equal(mod.sech_cy_0(records), mod.sech_cy_0(np.array(VALUES)))
    # The other kernels pass the view of x and fail in NumPy's arithmetic after it.
    with pytest.raises(TypeError) as info:
        mod.sech_cy(records)
    assert_single_entry(info.value, "sech_cy", 27)
    with pytest.raises(TypeError) as info:
        mod.quasi_sech_cy(records, 1.0, 1.0)
    assert_single_entry(info.value, "quasi_sech_cy", 75)


@pytest.mark.parametrize("function", VIEW_OF_X_LINE)
def test_empty_array(mod, function):
    x = np.array([], np.float64)
    result = run(mod, function, x)
    assert result is not x
    assert result.shape == (0,) and result.dtype == np.float64


# --- the views of the kernels' array-typed locals ------------------------------

LOCAL_FAILURES = [
    # sech_cy: denominator (float64_t), line 27
    ("sech_cy", "exp", lambda r: r.astype(np.float32), 27, ValueError, F64 + "'float'"),
    ("sech_cy", "exp", lambda r: r.reshape(1, -1), 27, ValueError, TWO_DIMENSIONS),
    ("sech_cy", "exp", lambda r: r.tolist(), 27, TypeError, "Cannot convert list to numpy.ndarray"),
    # sech_cy: small_denominator (npy_bool), line 28
    ("sech_cy", "isclose", lambda r: r.astype(np.int8), 28, ValueError, BOOL + "'signed char'"),
    ("sech_cy", "isclose", lambda r: r.astype(np.uint16), 28, ValueError, BOOL + "'unsigned short'"),
    ("sech_cy", "isclose", lambda r: r.astype("S1"), 28, ValueError, BOOL + "a string"),
    ("sech_cy", "isclose", lambda r: r.astype(np.float64), 28, ValueError, BOOL + "'double'"),
    (
        "sech_cy",
        "isclose",
        lambda r: np.zeros(r.shape, padded("?", 2)),
        28,
        ValueError,
        "Item size of buffer (2 bytes) does not match size of 'npy_bool' (1 byte)",
    ),
    ("sech_cy", "isclose", lambda r: r.tolist(), 28, TypeError, "Cannot convert list to numpy.ndarray"),
    ("sech_cy", "isclose", lambda r: tuple(r), 28, TypeError, "Cannot convert tuple to numpy.ndarray"),
    # sech_cy: res (float64_t), line 29
    ("sech_cy", "zeros_like", lambda r: r.astype(np.float32), 29, ValueError, F64 + "'float'"),
    (
        "sech_cy",
        "zeros_like",
        lambda r: np.float64(0.0),
        29,
        TypeError,
        "Cannot convert numpy.float64 to numpy.ndarray",
    ),
    ("sech_cy", "zeros_like", lambda r: np.array(0.0), 29, ValueError, ZERO_DIMENSIONS),
    # sech_cy: valid_mask (npy_bool), line 30, the inversion of small_denominator
    ("sech_cy", "isclose", lambda r: r.view(InvertsToInt8), 30, ValueError, BOOL + "'signed char'"),
    # sech_cy_0: res (float64_t, the write request), line 50
    ("sech_cy_0", "empty", lambda r: _frozen(r), 50, ValueError, "buffer source array is read-only"),
    ("sech_cy_0", "empty", lambda r: r.astype(np.float32), 50, ValueError, F64 + "'float'"),
    ("sech_cy_0", "empty", lambda r: r.tolist(), 50, TypeError, "Cannot convert list to numpy.ndarray"),
    ("sech_cy_0", "empty", lambda r: r.reshape(1, -1), 50, ValueError, TWO_DIMENSIONS),
    ("sech_cy_0", "empty", lambda r: r.view(RefusesExport), 50, BufferError, "export refused"),
    # quasi_sech_cy: powered_x (float64_t), line 75
    ("quasi_sech_cy", "power", lambda r: r.astype(np.float32), 75, ValueError, F64 + "'float'"),
    ("quasi_sech_cy", "power", lambda r: r.reshape(1, -1), 75, ValueError, TWO_DIMENSIONS),
    ("quasi_sech_cy", "power", lambda r: r.tolist(), 75, TypeError, "Cannot convert list to numpy.ndarray"),
]
LOCAL_FAILURE_IDS = [
    "denominator-float32",
    "denominator-2-d",
    "denominator-list",
    "small_denominator-int8",
    "small_denominator-uint16",
    "small_denominator-bytes",
    "small_denominator-float64",
    "small_denominator-padded-bool",
    "small_denominator-list",
    "small_denominator-tuple",
    "res-float32",
    "res-scalar",
    "res-0-d",
    "valid_mask-int8",
    "sech_cy_0-res-read-only",
    "sech_cy_0-res-float32",
    "sech_cy_0-res-list",
    "sech_cy_0-res-2-d",
    "sech_cy_0-res-exporter-refuses",
    "powered_x-float32",
    "powered_x-2-d",
    "powered_x-list",
]


def _frozen(array):
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("function, replaced, transform, line, error, message", LOCAL_FAILURES, ids=LOCAL_FAILURE_IDS)
def test_typed_local_refused(mod, replace_np, function, replaced, transform, line, error, message):
    replace_np(**{replaced: returning(replaced, transform)})
    with pytest.raises(error) as info:
        run(mod, function, np.array(VALUES[:4]))
    assert type(info.value) is error
    assert str(info.value) == message
    assert_single_entry(info.value, function, line)


@pytest.mark.parametrize(
    "transform",
    [lambda r: r.astype(np.uint8), lambda r: r, lambda r: r.view(CountingExports)],
    ids=["uint8", "bool", "bool-subclass"],
)
def test_npy_bool_local_accepted(mod, replace_np, counting, transform):
    x = np.array(VALUES[:4])
    expected = mod.sech_cy(x)
    replace_np(isclose=returning("isclose", transform))
    np.testing.assert_array_equal(mod.sech_cy(x), expected)


@pytest.mark.parametrize("step", [2, -1], ids=["strided", "reversed"])
def test_sech_cy_0_writes_through_the_view_of_res(mod, replace_np, step):
    x = np.array(VALUES)
    expected = mod.sech_cy_0(x)
    base = np.full(abs(step) * len(VALUES), -7.0)
    res = base[::step]
    replace_np(empty=lambda n, dtype: res)
    assert mod.sech_cy_0(x) is res
    np.testing.assert_array_equal(res, expected)
    # written in place through the stride, and nowhere else
    assert np.count_nonzero(base == -7.0) == len(base) - len(VALUES)


def test_sech_cy_0_empty_returning_none(mod, replace_np):
    # None would pass an array-typed local's test, but leaves no memory to write.
    replace_np(empty=lambda *args, **kwargs: None)
    with pytest.raises(TypeError) as info:
        mod.sech_cy_0(np.array([1.0]))
    assert str(info.value) == "Cannot convert NoneType to numpy.ndarray"
    assert_single_entry(info.value, "sech_cy_0", 50)


def test_sech_cy_0_empty_of_wrong_length(mod, replace_np):
    replace_np(empty=lambda *args, **kwargs: np.zeros(1))
    with pytest.raises(ValueError) as info:
        mod.sech_cy_0(np.array(VALUES))
    assert str(info.value) == f"Result array has wrong length (expected {len(VALUES)}, got 1)"
    assert_single_entry(info.value, "sech_cy_0", 50)


# --- reassignment of a typed local ---------------------------------------------


def test_reassignment_refused_keeps_the_old_array(mod, replace_np, counting):
    replace_np(
        exp=returning("exp", lambda r: r.view(Float32Quotient)),
        zeros_like=returning("zeros_like", lambda r: r.view(CountingExports)),
    )
    with pytest.raises(ValueError) as info:
        mod.sech_cy(np.array(VALUES[:4]))
    assert str(info.value) == "Buffer dtype mismatch, expected 'float64_t' but got 'float'"
    assert_single_entry(info.value, "sech_cy", 35)
    # The zeros were viewed at their assignment and again when the quotient was refused.
    assert (CountingExports.taken, CountingExports.given_back) == (2, 2)


def test_reassignment_refused_and_old_array_lost(mod, replace_np, counting):
    replace_np(
        exp=returning("exp", lambda r: r.view(Float32Quotient)),
        zeros_like=returning("zeros_like", lambda r: r.view(np.ndarray).view(ExportsOnce)),
    )
    with pytest.raises(ValueError) as info:
        mod.sech_cy(np.array(VALUES[:4]))
    assert str(info.value) == "Buffer acquisition failed on assignment; and then reacquiring the old buffer failed too!"
    assert_single_entry(info.value, "sech_cy", 35)
    assert (ExportsOnce.taken, ExportsOnce.given_back) == (1, 1)


def test_reassignment_accepted(mod, replace_np, counting):
    replace_np(zeros_like=returning("zeros_like", lambda r: r.view(CountingExports)))
    x = np.array(VALUES[:4])
    np.testing.assert_array_equal(mod.sech_cy(x), 2.0 / (np.exp(x) + np.exp(-x)))
    assert (CountingExports.taken, CountingExports.given_back) == (1, 1)


# --- every buffer is given back ------------------------------------------------


def _delete_sech_cy(mod, monkeypatch):
    monkeypatch.delattr(mod, "sech_cy")


FAILING_CALLS = [
    ("view-of-x", "sech_cy", np.float32, None, 18),
    ("denominator", "sech_cy", np.float64, {"exp": returning("exp", lambda r: r.astype(np.float32))}, 27),
    ("small_denominator", "sech_cy", np.float64, {"isclose": returning("isclose", lambda r: r.astype(np.int8))}, 28),
    ("any", "sech_cy", np.float64, {"any": None}, 32),
    ("res-write", "sech_cy_0", np.float64, {"empty": returning("empty", _frozen)}, 50),
    ("powered_x", "quasi_sech_cy", np.float64, {"power": returning("power", lambda r: r.tolist())}, 75),
    ("call-of-sech_cy", "quasi_sech_cy", np.float64, _delete_sech_cy, 76),
]


@pytest.mark.parametrize(
    "function, dtype, breakage, line", [row[1:] for row in FAILING_CALLS], ids=[row[0] for row in FAILING_CALLS]
)
def test_failed_call_gives_every_buffer_back(mod, monkeypatch, replace_np, counting, function, dtype, breakage, line):
    if callable(breakage):
        breakage(mod, monkeypatch)
    elif breakage is not None:
        replace_np(**breakage)
    x = np.array(VALUES[:4], dtype).view(CountingExports)
    plain = np.array(VALUES[:4], dtype)
    references = sys.getrefcount(plain)
    with pytest.raises(Exception) as info:
        run(mod, function, x)
    assert innermost_entry(info.value) == (qualified(function), line)
    assert CountingExports.taken >= 1
    assert CountingExports.given_back == CountingExports.taken
    with pytest.raises(type(info.value)):
        run(mod, function, plain)
    assert sys.getrefcount(plain) == references


@pytest.mark.parametrize("function", VIEW_OF_X_LINE)
def test_successful_call_gives_every_buffer_back(mod, counting, function):
    x = np.array(VALUES[:4]).view(CountingExports)
    references = sys.getrefcount(x)
    run(mod, function, x)
    assert CountingExports.taken >= 1
    assert CountingExports.given_back == CountingExports.taken
    assert sys.getrefcount(x) == references


@pytest.mark.parametrize("function", VIEW_OF_X_LINE)
def test_release_raising_neither_replaces_nor_loses_the_error(mod, monkeypatch, function):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    x = np.zeros(3, np.float32).view(ReleaseRaises)
    with pytest.raises(ValueError) as info:
        run(mod, function, x)
    assert str(info.value) == F64 + "'float'"
    assert_single_entry(info.value, function, VIEW_OF_X_LINE[function])
    assert [str(report.exc_value) for report in unraisable] == ["release refused"]
