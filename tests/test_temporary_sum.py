"""sech_cy's denominator at large n: the sum of its two exponentials may reuse
the first one's memory, as the interpreter lets NumPy do for Python code, but
only where nothing else can see that array; the results stay the listing's bits."""

import types

import numpy as np
import pytest

LARGE = 5 * 2**20  # 40 MiB of float64: above the size from which the sum is made in place


@pytest.fixture(scope="module")
def large_x():
    x = np.random.default_rng(17).uniform(-30.0, 30.0, LARGE)
    x[::1001] = 0.0  # denominators of exactly 2
    x[1::1001] = 720.0  # and of infinity
    return x


def test_large_input_gives_the_listing_bits(mod, large_x):
    with np.errstate(over="ignore"):
        expected = 2.0 / (np.exp(large_x) + np.exp(-large_x))
        result = mod.sech_cy(large_x)
    np.testing.assert_array_equal(result.view(np.uint64), expected.view(np.uint64))


def test_an_exponential_that_someone_else_holds_is_left_alone(mod, large_x, monkeypatch):
    kept = []

    def exp(a):
        kept.append(np.exp(a))
        return kept[-1]

    fake = types.SimpleNamespace(**{name: getattr(np, name) for name in ("isclose", "zeros_like", "any")}, exp=exp)
    monkeypatch.setattr(mod, "np", fake)
    with np.errstate(over="ignore"):
        mod.sech_cy(large_x)
        np.testing.assert_array_equal(kept[0], np.exp(large_x))
        np.testing.assert_array_equal(kept[1], np.exp(-large_x))


def test_a_view_as_first_exponential_is_not_written(mod, large_x, monkeypatch):
    # np.exp returning a view of an array the caller keeps: the sum must be a new array.
    backing = []

    def exp(a):
        full = np.empty(2 * a.size)
        np.exp(a, out=full[: a.size])
        backing.append(full)
        return full[: a.size]

    fake = types.SimpleNamespace(**{name: getattr(np, name) for name in ("isclose", "zeros_like", "any")}, exp=exp)
    monkeypatch.setattr(mod, "np", fake)
    with np.errstate(over="ignore"):
        mod.sech_cy(large_x)
        np.testing.assert_array_equal(backing[0][: large_x.size], np.exp(large_x))
