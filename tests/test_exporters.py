"""Buffer exporters that fill in less than the module asks for.

PEP 3118 lets a buffer come without strides (it is then C-contiguous) and
without a shape (one dimension of len / itemsize items); ctypes' own
exporters leave strides out. Each case below is an ndarray subtype whose
buffer slot exports a plain array's buffer of the same items and then clears
what the case names, built through the C API in a child interpreter so that
a crash fails one test instead of the suite.
"""

import json

import numpy as np
import pytest

from conftest import run_python
from reliability_support import TYPE_FROM_SPEC_PRELUDE

CHILD = (
    TYPE_FROM_SPEC_PRELUDE
    + """
class Buffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]

get_buffer = ctypes.pythonapi.PyObject_GetBuffer
get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
get_buffer.restype = ctypes.c_int
kept = []

def exporter(clear_strides, clear_shape, short_by=0):
    def export(self, view, flags):
        # NumPy's own export of the same items, then without what the case clears.
        if get_buffer(self.view(np.ndarray), view, flags) < 0:
            return -1
        exported = Buffer.from_address(view)
        if clear_strides:
            exported.strides = None
        if clear_shape:
            exported.shape = None
        exported.len -= short_by
        return 0
    callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_void_p, ctypes.c_int)(export)
    slots = (Slot * 2)(Slot(1, ctypes.cast(callback, ctypes.c_void_p)), Slot(0, None))
    spec = Spec(b"exporters.PartialBuffer", 0, 0, 1 << 18, slots)
    kept.extend([callback, slots, spec])
    return from_spec(ctypes.byref(spec), (np.ndarray,))

class StandIn:
    def __init__(self, **replaced):
        self.__dict__.update(replaced)
    def __getattr__(self, name):
        return getattr(np, name)

x = np.array([-3.0, -0.5, 0.0, 0.25, 1.0, 2.0, 710.0])
calls = {
    "sech_cy": lambda a: mod.sech_cy(a),
    "sech_cy_0": lambda a: mod.sech_cy_0(a),
    "quasi_sech_cy": lambda a: mod.quasi_sech_cy(a, 1.0, 1.0),
}
T = exporter(case["strides"], case["shape"], case.get("short_by", 0))
if case.get("result"):
    # sech_cy_0's result from a stand-in np: the view it writes through has the partial buffer
    mod.np = StandIn(empty=lambda n, dtype: np.empty(n, dtype).view(T))
    argument = x
else:
    argument = x.view(T)
try:
    with np.errstate(over="ignore"):
        result = calls[case["function"]](argument)
    report = {"result": np.asarray(result).tolist()}
except Exception as error:
    report = {"error": [type(error).__name__, str(error)]}
print(json.dumps(report))
"""
)


def in_child(**case):
    process = run_python(f"case = {case!r}\n" + CHILD)
    return json.loads(process.stdout.splitlines()[-1])


def expected(listing, function):
    """The same statements on the same items, run as Python."""
    x = np.array([-3.0, -0.5, 0.0, 0.25, 1.0, 2.0, 710.0])
    arguments = (1.0, 1.0) if function == "quasi_sech_cy" else ()
    with np.errstate(over="ignore"):
        return getattr(listing, function)(x, *arguments).tolist()


MISSING = {
    "no strides": {"strides": True, "shape": False},
    "no shape": {"strides": False, "shape": True},
    "neither": {"strides": True, "shape": True},
}


@pytest.mark.parametrize("function", ["sech_cy", "sech_cy_0", "quasi_sech_cy"])
@pytest.mark.parametrize("missing", MISSING.values(), ids=MISSING.keys())
def test_argument_without_strides_or_shape_is_read_as_contiguous(listing, function, missing):
    got = in_child(function=function, **missing)
    assert got == {"result": expected(listing, function)}


@pytest.mark.parametrize("missing", MISSING.values(), ids=MISSING.keys())
def test_result_without_strides_or_shape_is_written_as_contiguous(listing, missing):
    assert in_child(function="sech_cy_0", result=True, **missing) == {"result": expected(listing, "sech_cy_0")}


@pytest.mark.parametrize("function", ["sech_cy", "sech_cy_0", "quasi_sech_cy"])
def test_shapeless_buffer_of_a_partial_item_is_refused(function):
    got = in_child(function=function, strides=True, shape=True, short_by=3)
    assert got == {
        "error": [
            "BufferError",
            "Buffer without a shape holds 53 bytes, which is not a whole number of items of 8 bytes",
        ]
    }
