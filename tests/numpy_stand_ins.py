"""The stand-in `np` matrix: for each statement at which a function calls
NumPy, stand-ins for the module global `np` that give the wrong kind of object
there (a list, another dtype, another shape, a read-only array, an untestable
truth, a missing attribute), and stand-ins that give another kind that passes
every check. One table, checked for its three properties: each refusal is the
exact error at its statement's line (test_kernels.py), each accepted row gives
the secant (test_hostile.py), and no row leaves anything behind
(test_leaks.py)."""

import inspect
from dataclasses import dataclass, field

import numpy as np

from reliability_support import (
    ExportsOnce,
    FakeNumpy,
    Marked,
    RaisingTruth,
    RefusedSelection,
    TwoDimensionalInversion,
    TwoDimensionalQuotient,
)

# --- what a stand-in gives ---------------------------------------------------------


def returns_list(*args, **kwargs):
    return [0.0, 0.0, 0.0]


def float32_of(function):
    return lambda *args, **kwargs: np.asarray(function(*args, **kwargs)).astype(np.float32)


def two_dimensional(function):
    return lambda *args, **kwargs: np.asarray(function(*args, **kwargs)).reshape(1, -1)


def viewed_as(cls, function):
    return lambda *args, **kwargs: np.asarray(function(*args, **kwargs)).view(cls)


def every_other_item(n, dtype):
    """A fresh array of the right length whose items are 16 bytes apart."""
    return np.zeros(2 * n, dtype)[::2]


def read_only_zeros(shape):
    zeros = np.zeros(shape)
    zeros.flags.writeable = False
    return zeros


def empty_without_dtype(n):
    return np.empty(n)


def _writable_buffer_refusal():
    """NumPy's own exception for a writable buffer of a read-only array."""
    try:
        read_only_zeros(3).__buffer__(inspect.BufferFlags.STRIDES | inspect.BufferFlags.WRITABLE)
    except Exception as error:
        return error
    raise AssertionError("a read-only array gave a writable buffer")


WRITABLE_BUFFER_REFUSAL = _writable_buffer_refusal()


class InvertsToList(np.ndarray):
    def __invert__(self):
        return [True, True, True]


class DividedIntoList(np.ndarray):
    def __rtruediv__(self, other):
        return [1.0, 1.0, 1.0]


class MaskSelectsZero(np.ndarray):
    """Selecting by a boolean mask gives the Python float 0.0."""

    def __getitem__(self, key):
        if isinstance(key, np.ndarray) and key.dtype == np.bool_:
            return 0.0
        return super().__getitem__(key)


# --- the table ---------------------------------------------------------------------

# How each row calls: the function and the arguments after x. "sech_cy
# flagging" flags the position where x is 0.0, so that the masked update runs.
CALLS = {
    "sech_cy": ("sech_cy", ()),
    "sech_cy flagging": ("sech_cy", (2.0,)),
    "sech_cy_0": ("sech_cy_0", ()),
    "quasi_sech_cy": ("quasi_sech_cy", (1.0, 1.0)),
}


def call(mod, row, x):
    function, rest = CALLS[row.call]
    return getattr(mod, function)(x, *rest)


@dataclass(frozen=True)
class Refused:
    error: type
    message: str
    entries: list  # (function, line), outermost first


@dataclass(frozen=True)
class Accepted:
    result_type: type = np.ndarray


@dataclass(frozen=True)
class Row:
    call: str  # a key of CALLS
    replaced: dict  # np's attributes given by the stand-in
    outcome: Refused | Accepted
    missing: tuple = field(default=())  # np's attributes the stand-in lacks

    def stand_in(self):
        return FakeNumpy(self.missing, **self.replaced)


NOT_AN_ARRAY = "Cannot convert list to numpy.ndarray"
DIMENSIONS = "Buffer has wrong number of dimensions (expected 1, got 2)"
NOT_FLOAT64 = "Buffer dtype mismatch, expected 'float64_t' but got 'float'"


def refused(call, replaced, error, message, entries, missing=()):
    return Row(call, replaced, Refused(error, message, entries), tuple(missing))


def accepted(call, replaced, result_type=np.ndarray):
    return Row(call, replaced, Accepted(result_type))


STAND_IN_NP = {
    # sech_cy, statement by statement
    "sech_cy exp list": refused("sech_cy", {"exp": returns_list}, TypeError, NOT_AN_ARRAY, [("sech_cy", 27)]),
    "sech_cy exp 2-D": refused("sech_cy", {"exp": two_dimensional(np.exp)}, ValueError, DIMENSIONS, [("sech_cy", 27)]),
    "sech_cy exp float32": refused("sech_cy", {"exp": float32_of(np.exp)}, ValueError, NOT_FLOAT64, [("sech_cy", 27)]),
    "sech_cy exp subclass": accepted("sech_cy", {"exp": viewed_as(Marked, np.exp)}, Marked),
    "sech_cy isclose list": refused("sech_cy", {"isclose": returns_list}, TypeError, NOT_AN_ARRAY, [("sech_cy", 28)]),
    "sech_cy isclose float64": refused(
        "sech_cy",
        {"isclose": lambda a, b: np.zeros(a.shape)},
        ValueError,
        "Buffer dtype mismatch, expected 'npy_bool' but got 'double'",
        [("sech_cy", 28)],
    ),
    "sech_cy isclose int8": refused(
        "sech_cy",
        {"isclose": lambda a, b: np.isclose(a, b).astype(np.int8)},
        ValueError,
        "Buffer dtype mismatch, expected 'npy_bool' but got 'signed char'",
        [("sech_cy", 28)],
    ),
    "sech_cy isclose uint8": accepted("sech_cy", {"isclose": lambda a, b: np.isclose(a, b).astype(np.uint8)}),
    "sech_cy zeros_like list": refused(
        "sech_cy", {"zeros_like": returns_list}, TypeError, NOT_AN_ARRAY, [("sech_cy", 29)]
    ),
    "sech_cy zeros_like bool": refused(
        "sech_cy",
        {"zeros_like": lambda a: np.zeros(a.shape, np.bool_)},
        ValueError,
        "Buffer dtype mismatch, expected 'float64_t' but got 'bool'",
        [("sech_cy", 29)],
    ),
    "sech_cy zeros_like float32": refused(
        "sech_cy", {"zeros_like": float32_of(np.zeros_like)}, ValueError, NOT_FLOAT64, [("sech_cy", 29)]
    ),
    "sech_cy zeros_like 2-D": refused(
        "sech_cy", {"zeros_like": lambda a: np.zeros(a.shape + (1,))}, ValueError, DIMENSIONS, [("sech_cy", 29)]
    ),
    "sech_cy zeros_like missing": refused(
        "sech_cy", {}, AttributeError, "stand-in has no zeros_like", [("sech_cy", 29)], missing=["zeros_like"]
    ),
    "sech_cy invert list": refused(
        "sech_cy",
        {"isclose": viewed_as(InvertsToList, np.isclose)},
        TypeError,
        NOT_AN_ARRAY,
        [("sech_cy", 30)],
    ),
    "sech_cy invert 2-D": refused(
        "sech_cy",
        {"isclose": viewed_as(TwoDimensionalInversion, np.isclose)},
        ValueError,
        DIMENSIONS,
        [("sech_cy", 30)],
    ),
    "sech_cy any truth": refused(
        "sech_cy", {"any": lambda a: RaisingTruth()}, ZeroDivisionError, "truth value refused", [("sech_cy", 32)]
    ),
    "sech_cy masked read-only": refused(
        "sech_cy flagging",
        {"zeros_like": lambda a: read_only_zeros(a.shape)},
        ValueError,
        "assignment destination is read-only",
        [("sech_cy", 33)],
    ),
    "sech_cy masked zero divisor": refused(
        "sech_cy flagging",
        {"exp": viewed_as(MaskSelectsZero, np.exp)},
        ZeroDivisionError,
        "float division by zero",
        [("sech_cy", 33)],
    ),
    "sech_cy masked selection raises": refused(
        "sech_cy",
        {
            "exp": viewed_as(RefusedSelection, np.exp),
            "isclose": lambda a, b: np.zeros(a.shape, bool),
            "any": lambda a: True,
        },
        IndexError,
        "selection refused",
        [("sech_cy", 33)],
    ),
    "sech_cy division list": refused(
        "sech_cy", {"exp": viewed_as(DividedIntoList, np.exp)}, TypeError, NOT_AN_ARRAY, [("sech_cy", 35)]
    ),
    # the fall-back of the reassigned typed local `res`
    "sech_cy division 2-D, old res rebuilt": refused(
        "sech_cy", {"exp": viewed_as(TwoDimensionalQuotient, np.exp)}, ValueError, DIMENSIONS, [("sech_cy", 35)]
    ),
    "sech_cy division 2-D, old res lost": refused(
        "sech_cy",
        {
            "exp": viewed_as(TwoDimensionalQuotient, np.exp),
            "zeros_like": viewed_as(ExportsOnce, np.zeros_like),
        },
        ValueError,
        "Buffer acquisition failed on assignment; and then reacquiring the old buffer failed too!",
        [("sech_cy", 35)],
    ),
    # sech_cy_0: everything but the loop is one statement
    "sech_cy_0 empty list": refused("sech_cy_0", {"empty": returns_list}, TypeError, NOT_AN_ARRAY, [("sech_cy_0", 50)]),
    "sech_cy_0 empty None": refused(
        "sech_cy_0",
        {"empty": lambda n, dtype: None},
        TypeError,
        "Cannot convert NoneType to numpy.ndarray",
        [("sech_cy_0", 50)],
    ),
    "sech_cy_0 empty short": refused(
        "sech_cy_0",
        {"empty": lambda n, dtype: np.empty(n - 1, dtype)},
        ValueError,
        "Result array has wrong length (expected 3, got 2)",
        [("sech_cy_0", 50)],
    ),
    "sech_cy_0 empty long": refused(
        "sech_cy_0",
        {"empty": lambda n, dtype: np.empty(n + 1, dtype)},
        ValueError,
        "Result array has wrong length (expected 3, got 4)",
        [("sech_cy_0", 50)],
    ),
    "sech_cy_0 empty float32": refused(
        "sech_cy_0", {"empty": lambda n, dtype: np.empty(n, np.float32)}, ValueError, NOT_FLOAT64, [("sech_cy_0", 50)]
    ),
    "sech_cy_0 empty 2-D": refused(
        "sech_cy_0", {"empty": lambda n, dtype: np.empty((n, 1), dtype)}, ValueError, DIMENSIONS, [("sech_cy_0", 50)]
    ),
    "sech_cy_0 empty read-only": refused(
        "sech_cy_0",
        {"empty": lambda n, dtype: read_only_zeros(n)},
        type(WRITABLE_BUFFER_REFUSAL),
        str(WRITABLE_BUFFER_REFUSAL),
        [("sech_cy_0", 50)],
    ),
    "sech_cy_0 empty without dtype": refused(
        "sech_cy_0",
        {"empty": empty_without_dtype},
        TypeError,
        "empty_without_dtype() got an unexpected keyword argument 'dtype'",
        [("sech_cy_0", 50)],
    ),
    "sech_cy_0 float64 missing": refused(
        "sech_cy_0", {}, AttributeError, "stand-in has no float64", [("sech_cy_0", 50)], missing=["float64"]
    ),
    "sech_cy_0 empty subclass": accepted("sech_cy_0", {"empty": viewed_as(Marked, np.empty)}, Marked),
    "sech_cy_0 empty strided": accepted("sech_cy_0", {"empty": every_other_item}),
    # quasi_sech_cy: its own statement, then sech_cy's
    "quasi_sech_cy power list": refused(
        "quasi_sech_cy", {"power": returns_list}, TypeError, NOT_AN_ARRAY, [("quasi_sech_cy", 75)]
    ),
    "quasi_sech_cy power 2-D": refused(
        "quasi_sech_cy", {"power": two_dimensional(np.power)}, ValueError, DIMENSIONS, [("quasi_sech_cy", 75)]
    ),
    "quasi_sech_cy power float32": refused(
        "quasi_sech_cy", {"power": float32_of(np.power)}, ValueError, NOT_FLOAT64, [("quasi_sech_cy", 75)]
    ),
    "quasi_sech_cy power missing": refused(
        "quasi_sech_cy", {}, AttributeError, "stand-in has no power", [("quasi_sech_cy", 75)], missing=["power"]
    ),
    "quasi_sech_cy power subclass": accepted("quasi_sech_cy", {"power": viewed_as(Marked, np.power)}, Marked),
    "quasi_sech_cy exp list": refused(
        "quasi_sech_cy", {"exp": returns_list}, TypeError, NOT_AN_ARRAY, [("quasi_sech_cy", 76), ("sech_cy", 27)]
    ),
    "quasi_sech_cy any truth": refused(
        "quasi_sech_cy",
        {"any": lambda a: RaisingTruth()},
        ZeroDivisionError,
        "truth value refused",
        [("quasi_sech_cy", 76), ("sech_cy", 32)],
    ),
}

REFUSED = [name for name, row in STAND_IN_NP.items() if isinstance(row.outcome, Refused)]
ACCEPTED = [name for name, row in STAND_IN_NP.items() if isinstance(row.outcome, Accepted)]
