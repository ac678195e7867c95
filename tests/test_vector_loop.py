"""sech_cy_0's vectorised element loop, bit for bit the loop with the C library's exp.

Where start-up picks the vectorised loop (glibc with FMA and AVX2), its
results must be those of the scalar loop: the same two calls of the C
library's exp per element. The reference is that loop in Python, whose
math.exp is the C library's exp. The inputs aim at what a vector loop can get
wrong: the lanes of a partial last vector, special lanes (zero, tiny, huge,
infinite, NaN) at every lane position, strides, alignment and den_default.
"""

import math

import numpy as np
import pytest


def scalar_loop(x, den_default=0.0):
    res = np.empty(len(x))
    for i, xi in enumerate(x.tolist()):
        try:
            positive = math.exp(xi)
        except OverflowError:
            positive = math.inf
        try:
            negative = math.exp(-xi)
        except OverflowError:
            negative = math.inf
        denom_val = positive + negative
        res[i] = 0.0 if denom_val == den_default else 2.0 / denom_val
    return res


def assert_same_bits(actual, expected):
    assert actual.dtype == np.float64 and actual.shape == expected.shape
    # A NaN element may carry either sign: the loop adds exp of x and of -x.
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(actual), nan)
    np.testing.assert_array_equal(actual[~nan].view(np.uint64), expected[~nan].view(np.uint64))


SPECIAL = [0.0, -0.0, 1e-17, -5e-324, 512.0, -511.99999999999994, 709.79, -745.2, 1e308, np.inf, -np.inf, np.nan]


def random_inputs(n, seed):
    rng = np.random.default_rng(seed)
    return np.concatenate([rng.uniform(-40.0, 40.0, n - n // 4), rng.uniform(-750.0, 750.0, n // 4)])


@pytest.mark.parametrize("n", [*range(18), 31, 32, 33, 63, 64, 65])
def test_every_length_around_the_vector_widths(mod, n):
    x = random_inputs(n, seed=n)
    assert_same_bits(mod.sech_cy_0(x), scalar_loop(x))


@pytest.mark.parametrize("position", range(17))
def test_special_values_at_every_lane_position(mod, position):
    # 17 elements: two full vectors of 8 (four of 4) and one more.
    for special in SPECIAL:
        x = random_inputs(17, seed=position)
        x[position] = special
        assert_same_bits(mod.sech_cy_0(x), scalar_loop(x))


def _unaligned(values):
    storage = bytearray(values.nbytes + 3)
    unaligned = np.frombuffer(storage, dtype=np.float64, count=values.size, offset=3)
    unaligned[:] = values
    return unaligned


LAYOUTS = {
    "contiguous": lambda a: a,
    "every second": lambda a: a[::2],
    "every third, reversed": lambda a: a[::-3],
    "reversed": lambda a: a[::-1],
    "unaligned": _unaligned,
    "read-only": lambda a: np.lib.stride_tricks.as_strided(a, writeable=False),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_layouts_on_many_elements(mod, layout):
    base = np.concatenate([random_inputs(30_000, seed=5), SPECIAL * 10])
    x = layout(base)
    assert_same_bits(mod.sech_cy_0(x), scalar_loop(x))


@pytest.mark.parametrize("den_default", [2.0, np.inf, -1.0, np.nan, 2.0 * math.cosh(0.5)])
def test_den_default_is_matched_exactly(mod, den_default):
    x = np.concatenate([np.linspace(-1e-8, 1e-8, 101), [0.5, -0.5, 800.0], random_inputs(200, seed=9)])
    assert_same_bits(mod.sech_cy_0(x, den_default), scalar_loop(x, den_default))


def far_tails():
    """A line shape's argument on a spectrum's axis: long runs of magnitudes
    from 19 on, where exp(-|x|) no longer changes the sum, on either side of
    the peak's core, and single items that break a run."""
    x = np.linspace(-700.0, 700.0, 3001)
    x[[5, 400, 1000, 2990]] = [2.0, -np.nextafter(19.0, 0.0), np.nan, 708.5]
    return x


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_far_tails_in_every_layout(mod, layout):
    x = layout(far_tails())
    assert_same_bits(mod.sech_cy_0(x), scalar_loop(x))


def test_den_default_is_matched_on_the_far_tails(mod):
    x = far_tails()
    den_default = math.exp(x[100]) + math.exp(-x[100])
    result = mod.sech_cy_0(x, den_default)
    assert_same_bits(result, scalar_loop(x, den_default))
    assert result[100] == 0.0
