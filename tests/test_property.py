"""Real NumPy arrays of generated dtypes and shapes through sech_cy_0 and
sech_cy: each call returns the secant of the array's float64 items or raises
one of the documented errors, and never changes its input."""

import os

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from conftest import module_entries, qualified  # noqa: E402

# The module's own refusals of a buffer.
DOCUMENTED_PREFIXES = (
    "Buffer has wrong number of dimensions (expected 1, got ",
    "Buffer dtype mismatch, expected ",
    "Buffer dtype mismatch; next field is at offset ",
    "Item size of buffer (",
    "Big-endian buffer not supported on little-endian compiler",
    "Does not understand character buffer dtype format string (",
    "Expected 0 dimension(s), got ",
    "Cannot handle repeated arrays in format string",
)

SCALAR_CODES = [
    "?", "b", "B", "h", "H", "i", "I", "l", "L", "q", "Q", "e", "f", "d", "g", "F", "D", "G",
    "O", "S3", "U2", "V5", "M8[s]", "m8[ms]",
]  # fmt: skip

scalar_dtypes = st.builds(
    lambda code, order: np.dtype(code).newbyteorder(order),
    st.sampled_from(SCALAR_CODES),
    st.sampled_from("<>=|"),
)


def try_dtype(spec, align=False):
    """The dtype, or None where NumPy makes none of these parts (zero-sized items, say)."""
    try:
        return np.dtype(spec, align=align)
    except (TypeError, ValueError):
        return None


subarray_shapes = st.lists(st.integers(0, 3), min_size=1, max_size=2).map(tuple)


@st.composite
def structured(draw, children):
    """Fields of generated dtypes, perhaps sub-arrays, perhaps aligned, perhaps
    with padding before the first field and after the last."""
    count = draw(st.integers(1, 3))
    fields = []
    for index in range(count):
        child = draw(children)
        if draw(st.booleans()):
            fields.append((f"f{index}", child, draw(subarray_shapes)))
        else:
            fields.append((f"f{index}", child))
    base = try_dtype(fields, align=draw(st.booleans()))
    hypothesis.assume(base is not None)
    lead, tail = draw(st.sampled_from([0, 0, 1, 8])), draw(st.sampled_from([0, 0, 3, 8]))
    if lead == tail == 0:
        return base
    names = list(base.names)
    layout = {
        "names": names,
        "formats": [base.fields[name][0] for name in names],
        "offsets": [base.fields[name][1] + lead for name in names],
        "itemsize": base.itemsize + lead + tail,
    }
    return try_dtype(layout) or base


dtypes = st.recursive(
    scalar_dtypes,
    lambda children: st.one_of(
        structured(children),
        structured(children),
        # A sub-array dtype of an array becomes dimensions of the array.
        st.builds(lambda child, shape: try_dtype((child, shape)), children, subarray_shapes).filter(
            lambda dtype: dtype is not None
        ),
    ),
    max_leaves=6,
)

# float64 items, alone or as the one field of a structure, and structures that
# come close: a field after the float64, a field before it, padding after it.
float64_like = st.sampled_from(
    [
        np.dtype(np.float64),
        np.dtype([("a", "<f8")]),
        np.dtype([("a", [("b", "=f8")])]),
        np.dtype([("a", "f8")], align=True),
        np.dtype([("a", "f8"), ("b", "i4")]),
        np.dtype([("a", "f8"), ("b", "f8", (2,))]),
        np.dtype([("a", "i1"), ("b", "f8")], align=True),
        np.dtype([("a", "i1"), ("b", "f8")]),
        np.dtype({"names": ["a"], "formats": ["f8"], "itemsize": 16}),
        np.dtype({"names": ["a"], "formats": ["f8"], "offsets": [8], "itemsize": 16}),
        np.dtype([("a", "f8", (1,))]),
        np.dtype([("a", ">f8")]),
    ]
)

# Mostly vectors: the other shapes all meet the same first check.
shapes = st.one_of(
    st.tuples(st.integers(0, 6)),
    st.tuples(st.integers(0, 6)),
    st.tuples(st.integers(0, 6)),
    st.just(()),
    st.tuples(st.integers(0, 3), st.integers(0, 3)),
)

doubles = st.floats(allow_nan=True, allow_infinity=True, width=64)


@st.composite
def arrays(draw):
    dtype = draw(st.one_of(dtypes, float64_like))
    shape = draw(shapes)
    if dtype.hasobject or dtype.itemsize == 0:
        array = np.zeros(shape, dtype)
    else:
        count = int(np.prod(shape, dtype=np.int64))
        if dtype.itemsize == 8 and dtype.fields is None and dtype.kind == "f" and dtype.isnative:
            array = np.array(draw(st.lists(doubles, min_size=count, max_size=count)), dtype).reshape(shape)
        else:
            data = draw(st.binary(min_size=count * dtype.itemsize, max_size=count * dtype.itemsize))
            array = np.ndarray(shape, dtype, buffer=bytearray(data))
    if array.ndim >= 1 and draw(st.booleans()):
        array = array[:: draw(st.sampled_from([2, -1, -2]))]
    return array


def exporter_refusal(x):
    """NumPy's own refusal to export the array's buffer, if it refuses."""
    try:
        memoryview(x)
    except ValueError as error:
        return str(error)
    return None


def memory_of(x):
    """The bytes of the memory under `x`, padding included (a strided copy
    would leave the padding of the copy undefined)."""
    if x.dtype.hasobject:
        return None
    while isinstance(x, np.ndarray) and x.base is not None:
        x = x.base
    return x.tobytes() if isinstance(x, np.ndarray) else bytes(x)


def is_float64_vector(x):
    return x.ndim == 1 and x.dtype == np.float64


def secant(values):
    with np.errstate(over="ignore"):
        return 1.0 / np.cosh(values)


FIRST_LINES = {"sech_cy": 18, "sech_cy_0": 39}


def outcome(function, x):
    """(result, None), or (None, the ValueError or TypeError raised); anything else propagates."""
    try:
        with np.errstate(over="ignore"):
            return function(x), None
    except (ValueError, TypeError) as error:
        return None, error


# CI reads the same examples at every run; elsewhere each run explores anew.
# Nothing is written to an example database in the source tree.
EXPLORATION = {"deadline": None, "database": None, "derandomize": bool(os.environ.get("CI"))}


@pytest.mark.parametrize("name", ["sech_cy_0", "sech_cy"])
@settings(max_examples=300, suppress_health_check=[HealthCheck.too_slow], **EXPLORATION)
@given(x=arrays())
def test_any_array_gives_the_secant_or_a_documented_error(mod, name, x):
    before = (x.dtype, x.shape, x.strides, memory_of(x))
    result, error = outcome(getattr(mod, name), x)
    if isinstance(error, ValueError):
        assert not is_float64_vector(x)
        refusal = exporter_refusal(x)
        if refusal is not None:
            assert str(error) == refusal
        else:
            assert str(error).startswith(DOCUMENTED_PREFIXES), str(error)
        assert module_entries(error) == [(qualified(name), FIRST_LINES[name])]
    elif isinstance(error, TypeError):
        # Accepted items that NumPy itself cannot compute with (a float64 field of a structure).
        assert name == "sech_cy" and not is_float64_vector(x)
        assert module_entries(error) == [(qualified(name), 27)]
    else:
        # Only one-dimensional arrays whose items are one float64 at offset 0 pass.
        assert x.ndim == 1 and x.dtype.itemsize == 8
        values = x.view(np.dtype(np.float64))
        assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == x.shape
        # 2 / (exp(x) + exp(-x)) gives 0.0 where exp overflows, a little before 1/cosh does.
        np.testing.assert_allclose(result, secant(values), rtol=1e-14, atol=1e-300)
    assert before == (x.dtype, x.shape, x.strides, memory_of(x))


@pytest.mark.parametrize("name", ["sech_cy_0", "sech_cy"])
@settings(max_examples=100, **EXPLORATION)
@given(values=st.lists(doubles, max_size=40), step=st.sampled_from([1, 2, -1, -3]))
def test_float64_vectors_give_the_secant(mod, name, values, step):
    x = np.array(values, dtype=np.float64)[::step]
    with np.errstate(over="ignore"):
        result = getattr(mod, name)(x)
    assert result.dtype == np.float64 and result.shape == x.shape and result.flags.c_contiguous
    np.testing.assert_allclose(result, secant(x), rtol=1e-14, atol=1e-300)
