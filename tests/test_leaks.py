"""Every call path, success and failure, repeated: nothing that a call makes or
takes outlives it. Each row runs two thousand times; afterwards the number of
allocated blocks and the reference count of every argument object are where
they were."""

import builtins
import ctypes
from dataclasses import dataclass, field
from functools import partial

import numpy as np
import pytest

from conftest import module_entries
from numpy_stand_ins import CALLS as STAND_IN_CALLS
from numpy_stand_ins import STAND_IN_NP, Refused
from reliability_support import (
    FakeNumpy,
    IntFromFloat,
    Marked,
    MinusOne,
    PlainSubclassName,
    RaisingEqualityName,
    RefusedFloat,
    assert_no_leak,
    fresh_float,
    fresh_name,
    read_only,
)

DELETED = object()


@dataclass
class Call:
    function: str
    args: tuple = ()
    kwargs: dict = field(default_factory=dict)
    raises: type | None = None
    line: int | None = None  # innermost traceback line of the failure, None for none
    replaced: dict = field(default_factory=dict)  # module globals: name -> object, or DELETED
    builtin_np: bool = False  # `np` provided by the builtins module
    keyword_names: tuple | None = None  # a fast call with these names for the last arguments


def fast_call(function, arguments, keyword_names):
    """A vectorcall made from C, as no Python syntax makes it: any objects as keyword names."""
    vectorcall = ctypes.pythonapi.PyObject_Vectorcall
    vectorcall.restype = ctypes.py_object
    vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    vector = (ctypes.py_object * len(arguments))(*arguments)
    return vectorcall(function, ctypes.addressof(vector), len(arguments) - len(keyword_names), keyword_names)


def vector(*values):
    return np.array(values, dtype=np.float64)


def sample():
    return np.linspace(-3.0, 3.0, 7)


def raising_sech_cy(array):
    raise OverflowError("replaced sech_cy refused")


CASES = {
    # success paths
    "sech_cy positional": lambda: Call("sech_cy", (sample(),)),
    "sech_cy den_default positional": lambda: Call("sech_cy", (sample(), fresh_float(0.5))),
    "sech_cy fresh keyword names": lambda: Call(
        "sech_cy", (), {fresh_name("x"): sample(), fresh_name("den_default"): fresh_float(0.5)}
    ),
    "sech_cy str-subclass keyword": lambda: Call(
        "sech_cy", (sample(),), {PlainSubclassName("den_default"): fresh_float(0.5)}
    ),
    "sech_cy flagged positions": lambda: Call("sech_cy", (vector(0.0, 0.001, 1.0), fresh_float(2.0))),
    "sech_cy converted den_default": lambda: Call("sech_cy", (sample(), MinusOne())),
    "sech_cy integer den_default": lambda: Call("sech_cy", (sample(), 10**6 + 7)),
    "sech_cy numpy scalar den_default": lambda: Call("sech_cy", (sample(), np.float64(2.0))),
    "sech_cy strided": lambda: Call("sech_cy", (np.linspace(-3.0, 3.0, 14)[::2],)),
    "sech_cy reversed read-only": lambda: Call("sech_cy", (read_only(sample())[::-1],)),
    "sech_cy empty": lambda: Call("sech_cy", (np.empty(0),)),
    "sech_cy ndarray subclass": lambda: Call("sech_cy", (sample().view(Marked),)),
    "sech_cy np from builtins": lambda: Call("sech_cy", (sample(),), replaced={"np": DELETED}, builtin_np=True),
    "sech_cy np replaced": lambda: Call("sech_cy", (sample(),), replaced={"np": FakeNumpy()}),
    "sech_cy_0 positional": lambda: Call("sech_cy_0", (sample(),)),
    "sech_cy_0 keywords": lambda: Call("sech_cy_0", (), {"den_default": fresh_float(2.0), "x": vector(0.0, 1.0)}),
    "sech_cy_0 reversed read-only": lambda: Call("sech_cy_0", (read_only(sample())[::-1],)),
    "sech_cy_0 empty": lambda: Call("sech_cy_0", (np.empty(0),)),
    "quasi_sech_cy positional": lambda: Call("quasi_sech_cy", (sample(), fresh_float(0.5), fresh_float(2.0))),
    "quasi_sech_cy keywords out of order": lambda: Call(
        "quasi_sech_cy", (), {"peak_steepness": fresh_float(2.0), "x": sample(), "peak_width": fresh_float(0.5)}
    ),
    "quasi_sech_cy replaced sech_cy": lambda: Call(
        "quasi_sech_cy", (sample(), 1, 2), replaced={"sech_cy": np.negative}
    ),
    # binding
    "sech_cy no arguments": lambda: Call("sech_cy", (), raises=TypeError, line=18),
    "sech_cy too many": lambda: Call("sech_cy", (sample(), 0.0, 1.0), raises=TypeError, line=18),
    "sech_cy too many with keyword": lambda: Call(
        "sech_cy", (sample(), 0.0, 1.0), {"x": sample()}, raises=TypeError, line=18
    ),
    "sech_cy keyword only den_default": lambda: Call(
        "sech_cy", (), {"den_default": fresh_float(1.0)}, raises=TypeError, line=18
    ),
    "sech_cy unexpected keyword": lambda: Call(
        "sech_cy", (sample(),), {fresh_name("y"): fresh_float(1.0)}, raises=TypeError, line=18
    ),
    "sech_cy multiple values": lambda: Call("sech_cy", (sample(),), {"x": sample()}, raises=TypeError, line=18),
    "sech_cy multiple values fresh name": lambda: Call(
        "sech_cy", (sample(),), {fresh_name("x"): sample()}, raises=TypeError, line=18
    ),
    "sech_cy keyword not a string": lambda: Call("sech_cy", (sample(),), {1: 2.0}, raises=TypeError),
    "sech_cy keyword name not a str": lambda: Call(
        "sech_cy", (sample(), fresh_float(1.0)), raises=TypeError, line=18, keyword_names=(b"den_default",)
    ),
    "sech_cy keyword equality raises": lambda: Call(
        "sech_cy", (sample(),), {RaisingEqualityName("den_default"): 1.0}, raises=LookupError, line=18
    ),
    "sech_cy_0 no arguments": lambda: Call("sech_cy_0", (), raises=TypeError, line=39),
    "quasi_sech_cy too few": lambda: Call("quasi_sech_cy", (sample(), 1.0), raises=TypeError, line=63),
    "quasi_sech_cy missing after keywords": lambda: Call(
        "quasi_sech_cy", (), {"x": sample(), "peak_steepness": fresh_float(2.0)}, raises=TypeError, line=63
    ),
    # conversions
    "sech_cy den_default str": lambda: Call("sech_cy", (sample(), fresh_name("1.0")), raises=TypeError, line=18),
    "sech_cy den_default conversion raises": lambda: Call(
        "sech_cy", (sample(), RefusedFloat()), raises=ArithmeticError, line=18
    ),
    "sech_cy_0 den_default non-float": lambda: Call("sech_cy_0", (sample(), IntFromFloat()), raises=TypeError, line=41),
    "sech_cy_0 den_default huge int": lambda: Call("sech_cy_0", (sample(), 10**400), raises=OverflowError, line=41),
    "quasi_sech_cy peak_width None": lambda: Call("quasi_sech_cy", (sample(), None, 1.0), raises=TypeError, line=64),
    "quasi_sech_cy peak_steepness raises": lambda: Call(
        "quasi_sech_cy", (sample(), 1.0, RefusedFloat()), raises=ArithmeticError, line=65
    ),
    # the type of x
    "sech_cy x list": lambda: Call("sech_cy", ([1.0, 2.0],), raises=TypeError),
    "sech_cy_0 x tuple": lambda: Call("sech_cy_0", ((1.0,),), raises=TypeError),
    "quasi_sech_cy x bytes": lambda: Call("quasi_sech_cy", (b"x", 1.0, 1.0), raises=TypeError),
    "sech_cy x None": lambda: Call("sech_cy", (None,), raises=TypeError, line=27),
    "sech_cy_0 x None": lambda: Call("sech_cy_0", (None,), raises=TypeError, line=49),
    "quasi_sech_cy x None": lambda: Call("quasi_sech_cy", (None, 1.0, 1.0), raises=TypeError, line=75),
    # buffer refusals of x
    "sech_cy two dimensions": lambda: Call("sech_cy", (np.zeros((2, 3)),), raises=ValueError, line=18),
    "sech_cy zero dimensions": lambda: Call("sech_cy", (np.array(1.0),), raises=ValueError, line=18),
    "sech_cy float32": lambda: Call("sech_cy", (np.zeros(3, np.float32),), raises=ValueError, line=18),
    "sech_cy big-endian": lambda: Call("sech_cy", (np.zeros(3, ">f8"),), raises=ValueError, line=18),
    "sech_cy two fields": lambda: Call(
        "sech_cy", (np.zeros(3, [("a", "f8"), ("b", "f8")]),), raises=ValueError, line=18
    ),
    "sech_cy padded field": lambda: Call(
        "sech_cy",
        (np.zeros(3, np.dtype({"names": ["a"], "formats": ["f8"], "itemsize": 16})),),
        raises=ValueError,
        line=18,
    ),
    "sech_cy field after padding": lambda: Call(
        "sech_cy",
        (np.zeros(3, np.dtype({"names": ["a"], "formats": ["f8"], "offsets": [8], "itemsize": 16})),),
        raises=ValueError,
        line=18,
    ),
    "sech_cy sub-array": lambda: Call("sech_cy", (np.zeros(3, [("a", "f8", (2,))]),), raises=ValueError, line=18),
    "sech_cy exporter refuses": lambda: Call("sech_cy", (np.zeros(3, "M8[s]"),), raises=ValueError, line=18),
    "sech_cy_0 int64": lambda: Call("sech_cy_0", (np.zeros(3, np.int64),), raises=ValueError, line=39),
    "quasi_sech_cy two dimensions": lambda: Call(
        "quasi_sech_cy", (np.zeros((2, 2)), 1.0, 1.0), raises=ValueError, line=63
    ),
    # NumPy raising
    "sech_cy overflow raises": lambda: Call("sech_cy", (vector(1000.0),), raises=FloatingPointError, line=27),
    "quasi_sech_cy invalid power raises": lambda: Call(
        "quasi_sech_cy", (vector(-1.0), 1.0, 0.5), raises=FloatingPointError, line=75
    ),
    "quasi_sech_cy raising inside sech_cy": lambda: Call(
        "quasi_sech_cy", (vector(1000.0), 1.0, 1.0), raises=FloatingPointError, line=27
    ),
    # np replaced or gone
    "sech_cy np deleted": lambda: Call("sech_cy", (sample(),), raises=NameError, line=27, replaced={"np": DELETED}),
    "sech_cy_0 np deleted": lambda: Call("sech_cy_0", (sample(),), raises=NameError, line=50, replaced={"np": DELETED}),
    "quasi_sech_cy np deleted": lambda: Call(
        "quasi_sech_cy", (sample(), 1.0, 1.0), raises=NameError, line=75, replaced={"np": DELETED}
    ),
    "sech_cy np without attributes": lambda: Call(
        "sech_cy", (sample(),), raises=AttributeError, line=27, replaced={"np": object()}
    ),
    "quasi_sech_cy sech_cy deleted": lambda: Call(
        "quasi_sech_cy", (sample(), 1.0, 1.0), raises=NameError, line=76, replaced={"sech_cy": DELETED}
    ),
    "quasi_sech_cy sech_cy raises": lambda: Call(
        "quasi_sech_cy",
        (sample(), 1.0, 1.0),
        raises=OverflowError,
        line=76,
        replaced={"sech_cy": raising_sech_cy},
    ),
}


def stand_in_case(row):
    """A row of the stand-in `np` matrix (numpy_stand_ins.py) as a call path."""
    function, rest = STAND_IN_CALLS[row.call]
    refused = isinstance(row.outcome, Refused)
    return Call(
        function,
        (sample(), *rest),
        raises=row.outcome.error if refused else None,
        line=row.outcome.entries[-1][1] if refused else None,
        replaced={"np": row.stand_in()},
    )


CASES |= {f"np stand-in: {name}": partial(stand_in_case, row) for name, row in STAND_IN_NP.items()}

RAISING_NUMPY_STATE = {
    "sech_cy overflow raises",
    "quasi_sech_cy invalid power raises",
    "quasi_sech_cy raising inside sech_cy",
}


def watched_objects(mod, call):
    objects = [mod.sech_cy, mod.sech_cy_0, mod.quasi_sech_cy, np, *call.args, *(call.keyword_names or ())]
    for key, value in call.kwargs.items():
        objects += [key, value]
    objects += [value for value in call.replaced.values() if value is not DELETED]
    for obj in list(objects):
        if isinstance(obj, FakeNumpy):
            objects += list(vars(obj).values())
        if isinstance(obj, np.ndarray) and obj.base is not None:
            objects.append(obj.base)
    return objects


@pytest.mark.parametrize("name", list(CASES))
def test_call_path_leaves_nothing_behind(mod, monkeypatch, name):
    call = CASES[name]()
    function = getattr(mod, call.function)
    watched = watched_objects(mod, call)
    for global_name, value in call.replaced.items():
        if value is DELETED:
            monkeypatch.delattr(mod, global_name)
        else:
            monkeypatch.setattr(mod, global_name, value)
    if call.builtin_np:
        monkeypatch.setattr(builtins, "np", np, raising=False)
    args, kwargs, keyword_names = call.args, call.kwargs, call.keyword_names

    def thunk():
        if keyword_names is not None:
            return fast_call(function, args, keyword_names)
        return function(*args, **kwargs)

    errors = {"over": "raise", "invalid": "raise"} if name in RAISING_NUMPY_STATE else {}
    with np.errstate(**errors):
        # The row takes the path it is named after.
        if call.raises is None:
            assert isinstance(thunk(), np.ndarray)
        else:
            with pytest.raises(call.raises) as caught:
                thunk()
            entries = module_entries(caught.value)
            assert (entries[-1][1] if entries else None) == call.line
        assert_no_leak(thunk, call.raises, watched)
