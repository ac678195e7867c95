"""How the kernels read NumPy's functions from `np` when `np` is a module.

A module object's attribute read is a read of its dictionary first; the
kernels may read the dictionary straight, but must then find what Python's
read finds and raise what it raises: a module's `__getattr__` on a miss,
the interpreter's own message, a subclass's descriptors, an error of the
dictionary read itself.
"""

import types

import numpy as np
import pytest

from conftest import module_entries

X = np.array([-1.0, 0.0, 2.0])


def stand_in_module(name="stand_in", **attributes):
    module = types.ModuleType(name)
    for key in ("exp", "isclose", "zeros_like", "any", "empty", "float64", "power"):
        setattr(module, key, getattr(np, key))
    for key, value in attributes.items():
        if value is None:
            delattr(module, key)
        else:
            setattr(module, key, value)
    return module


CALLS = {
    "sech_cy": (lambda mod: mod.sech_cy(X), "exp", 27),
    "sech_cy_0": (lambda mod: mod.sech_cy_0(X), "empty", 50),
    "quasi_sech_cy": (lambda mod: mod.quasi_sech_cy(X, 1.0, 1.0), "power", 75),
}


@pytest.mark.parametrize("function", CALLS)
def test_a_missing_attribute_goes_to_the_module_getattr(mod, listing, monkeypatch, function):
    call, attribute, _ = CALLS[function]
    asked = []

    def module_getattr(name):
        asked.append(name)
        return getattr(np, name)

    monkeypatch.setattr(mod, "np", stand_in_module(**{attribute: None, "__getattr__": module_getattr}))
    np.testing.assert_array_equal(call(mod), call(listing))  # the same statements, run as Python
    assert asked and set(asked) == {attribute}


@pytest.mark.parametrize("function", CALLS)
def test_a_missing_attribute_raises_the_interpreters_message(mod, monkeypatch, function):
    call, attribute, line = CALLS[function]
    monkeypatch.setattr(mod, "np", stand_in_module(**{attribute: None}))
    with pytest.raises(AttributeError, match=f"^module 'stand_in' has no attribute '{attribute}'$") as caught:
        call(mod)
    assert module_entries(caught.value)[-1][1] == line


def test_a_module_subclass_is_read_through_its_descriptors(mod, monkeypatch):
    class WithProperty(types.ModuleType):
        @property
        def exp(self):
            return lambda values: np.exp(values) * 0.0 + 1.0  # the dictionary holds NumPy's

    numpy_like = WithProperty("stand_in")
    numpy_like.__dict__.update(vars(stand_in_module()))
    monkeypatch.setattr(mod, "np", numpy_like)
    np.testing.assert_array_equal(mod.sech_cy(X), np.ones(3))


class CollidesWithExp:
    """A dictionary key that hashes like "exp", so that reading "exp" compares with it."""

    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return hash("exp")

    def __eq__(self, other):
        raise self.error


@pytest.mark.parametrize(
    ("error", "expected", "message"),
    [
        (LookupError("compared"), LookupError, "^compared$"),
        # Python's read turns an AttributeError of the dictionary read into its own message.
        (AttributeError("compared"), AttributeError, "^module 'stand_in' has no attribute 'exp'$"),
    ],
    ids=["other error", "attribute error"],
)
def test_an_error_of_the_dictionary_read_is_the_one_python_raises(mod, monkeypatch, error, expected, message):
    numpy_like = stand_in_module(exp=None)
    numpy_like.__dict__[CollidesWithExp(error)] = None
    monkeypatch.setattr(mod, "np", numpy_like)
    with pytest.raises(expected, match=message) as caught:
        mod.sech_cy(X)
    assert module_entries(caught.value)[-1][1] == 27
