"""Fixtures and helpers shared by the test files: stand-ins for NumPy, objects
that misbehave, leak measuring, and code for child interpreters.

Each fixture misbehaves in exactly one way, so that a failing test names the
one thing the module did not survive.
"""

import gc
import inspect
import sys

import numpy as np

from conftest import MODULE_NAME, SOURCE_PATH, module_entries

# --- stand-ins for the module global `np` ------------------------------------


class FakeNumpy:
    """Stands in for the module global `np`: NumPy, except for the attributes given
    and those `missing`. It records nothing, so that calls in a loop leave nothing
    behind."""

    def __init__(self, missing=(), **replaced):
        self.__dict__.update(replaced)
        self._missing = frozenset(missing)

    def __getattr__(self, name):
        if name in self._missing:
            raise AttributeError(f"stand-in has no {name}")
        return getattr(np, name)


class NumpyStandIn:
    """Stands in for NumPy: forwards every attribute to it except those in
    `overrides`, refuses those in `missing`, and records every fetch."""

    def __init__(self, missing=(), **overrides):
        self.fetched = []
        self._missing = set(missing)
        self._overrides = overrides

    def __getattr__(self, name):
        self.fetched.append(name)
        if name in self._missing:
            raise AttributeError(f"stand-in has no {name}")
        if name in self._overrides:
            return self._overrides[name]
        return getattr(np, name)


# --- objects that misbehave in one way ---------------------------------------


class RefusedFloat:
    """Its float conversion raises."""

    def __float__(self):
        raise ArithmeticError("float conversion refused")


class IntFromFloat:
    """Its `__float__` returns an int."""

    def __float__(self):
        return 1


class MinusOne:
    """Converts to -1.0 without an exception: a value, not a failure."""

    def __float__(self):
        return -1.0


class RaisingEqualityName(str):
    """A keyword name whose equality test raises."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("keyword comparison refused")


class PlainSubclassName(str):
    """A keyword name of a str subclass that compares as str does."""

    __hash__ = str.__hash__


class RaisingTruth:
    """What `np.any` returns in a hostile namespace: its truth test raises."""

    def __bool__(self):
        raise ZeroDivisionError("truth value refused")


class ExportsOnce(np.ndarray):
    """An array whose buffer can be acquired once; later requests are refused."""

    def __buffer__(self, flags):
        if getattr(self, "exported", False):
            raise BufferError("buffer already exported once")
        self.exported = True
        return memoryview(self.view(np.ndarray))


class ReleaseRaises(np.ndarray):
    """Exports its buffer normally; giving it back raises, where nothing can report it."""

    def __buffer__(self, flags):
        return memoryview(self.view(np.ndarray))

    def __release_buffer__(self, view):
        raise RuntimeError("release refused")


class TwoDimensionalQuotient(np.ndarray):
    """An array whose reflected division by a float yields a 2-D array."""

    def __rtruediv__(self, other):
        return np.zeros((2, 2))


class RefusedSelection(np.ndarray):
    """An array whose boolean selection raises."""

    def __getitem__(self, index):
        raise IndexError("selection refused")


class TwoDimensionalInversion(np.ndarray):
    """A bool array whose inversion yields a 2-D array."""

    def __invert__(self):
        return np.zeros((2, 2), dtype=bool)


class Marked(np.ndarray):
    """A plain ndarray subclass: NumPy keeps it through every operation."""


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


def fresh_name(text):
    """The text as a str object that is not interned (unlike a keyword in source code)."""
    return "".join(list(text))


def fresh_float(value):
    """A float object of its own, not a constant shared with other code."""
    return float(str(value))


# --- measuring ---------------------------------------------------------------


def run_ignoring(thunk, expected):
    """Calls `thunk`; an exception of type `expected` is swallowed (None: none expected)."""
    if expected is None:
        thunk()
        return
    try:
        thunk()
    except expected:
        pass
    else:
        raise AssertionError(f"expected {expected.__name__}")


def growth(thunk, expected, watched, iterations, rounds):
    """Runs `thunk` `rounds` times `iterations` times, after a warm-up that fills
    the traceback cache and NumPy's own caches. Returns the growth of the
    allocated blocks in each round, and of each watched object's reference
    count over all rounds."""
    for _ in range(20):
        run_ignoring(thunk, expected)
    gc.collect()
    # With the collector paused, whatever a round leaves in cycles is young, and
    # a collection of the youngest generation (cheap) finds it all.
    enabled = gc.isenabled()
    gc.disable()
    try:
        references_before = [sys.getrefcount(obj) for obj in watched]
        blocks = []
        for _ in range(rounds):
            blocks_before = sys.getallocatedblocks()
            for _ in range(iterations):
                run_ignoring(thunk, expected)
            gc.collect(0)
            blocks.append(sys.getallocatedblocks() - blocks_before)
        references_after = [sys.getrefcount(obj) for obj in watched]
    finally:
        if enabled:
            gc.enable()
    return blocks, [a - b for a, b in zip(references_after, references_before, strict=True)]


def assert_no_leak(thunk, expected, watched, iterations=500, rounds=3):
    """A leak of one object per call shows as `iterations` blocks in every round;
    a cache filling up once, or allocator noise, does not."""
    blocks, references = growth(thunk, expected, watched, iterations, rounds)
    assert references == [0] * len(watched), f"reference counts grew by {references}"
    # Without pymalloc (PYTHONMALLOC=malloc, as under the sanitizers) there are no blocks to count.
    assert min(blocks) < iterations // 10, f"allocated blocks grew by {blocks} in rounds of {iterations} calls"


# --- code for child interpreters --------------------------------------------------

# `module_entries(error)` as in this process, for a child's report (as JSON,
# its pairs become lists).
MODULE_ENTRIES_PRELUDE = f"SOURCE_PATH = {SOURCE_PATH!r}\n\n" + inspect.getsource(module_entries)

# Defines `outcome(thunk, failing=None)`, which calls `thunk` with the
# allocation number `failing` (counted from the call on) made to fail through
# `_testcapi.set_nomemory`, and returns ([error type, message, module_entries],
# None) for an exception or (["result"], what it returned).
ALLOCATION_FAILURE_PRELUDE = (
    """
import gc, json, sys, types
import _testcapi
import numpy as np

"""
    + MODULE_ENTRIES_PRELUDE
    + """

def outcome(thunk, failing=None):
    if failing is not None:
        _testcapi.set_nomemory(failing, failing + 1)
    try:
        made = thunk()
    except Exception as error:
        _testcapi.remove_mem_hooks()
        return [type(error).__name__, str(error), module_entries(error)], None
    _testcapi.remove_mem_hooks()
    return ["result"], made
"""
)

# Defines `Slot`, `Spec` and `from_spec`, ctypes views of PyType_Slot,
# PyType_Spec and PyType_FromSpecWithBases, with which a child makes an ndarray
# subtype through the C API whose one slot misbehaves; `mod` is the module.
TYPE_FROM_SPEC_PRELUDE = f"""
import ctypes, json
import numpy as np
import {MODULE_NAME} as mod

class Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]

class Spec(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("basicsize", ctypes.c_int), ("itemsize", ctypes.c_int),
                ("flags", ctypes.c_uint), ("slots", ctypes.POINTER(Slot))]

from_spec = ctypes.pythonapi.PyType_FromSpecWithBases
from_spec.restype = ctypes.py_object
from_spec.argtypes = [ctypes.POINTER(Spec), ctypes.py_object]
"""
