"""The quasi-secant peak: its values, inputs, derived quantities, lmfit model and fits.

The fits are those a spectroscopist makes: synthetic spectra of several peaks
on a baseline recovered by lmfit and by curve_fit, and real Raman spectra
shipped by the spectrapepper package (from the `clients` extra).
"""

import importlib.util
import itertools
import math
import pathlib
import runpy
import subprocess
import sys
import warnings

import mpmath
import numpy as np
import pytest

from conftest import run_python
from morvane.pellix.ostrel.peaks import (
    quasi_sech_area,
    quasi_sech_fwhm,
    quasi_sech_fwhm_peak,
    quasi_sech_height,
    quasi_sech_peak,
    quasi_sech_width,
    split_quasi_sech_area,
    split_quasi_sech_fwhm,
    split_quasi_sech_peak,
)

EPS = np.finfo(np.float64).eps
EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
# exp overflows beyond this, and the extension's secant is then 0.0.
EXP_OVERFLOW = math.log(np.finfo(np.float64).max)

# (amplitude, center, width, steepness): plain secant, non-integral and
# fractional steepness left and right of the centre, far-off centre, box-like.
SHAPES = [
    (1.0, 0.0, 1.0, 1.0),
    (2.5, 3.25, 0.7, 2.5),
    (-1.5, -10.0, 3.0, 0.5),
    (1.0e3, 1.0e4, 1.0e-3, 7.3),
    (1.0, 0.0, 1.0, 0.31),
]


def reference(x, amplitude, center, width, steepness):
    """The peak at the exact value of each double in `x`, to 40 digits."""
    with mpmath.workdps(40):
        return [amplitude * mpmath.sech(abs((mpmath.mpf(float(xi)) - center) * width) ** steepness) for xi in x]


@pytest.mark.parametrize("amplitude, center, width, steepness", SHAPES)
def test_values_are_the_peak_to_within_its_conditioning(amplitude, center, width, steepness):
    x = center + np.random.default_rng(7).normal(0.0, 3.0 / width, 400)
    got = quasi_sech_peak(x, amplitude, center, width, steepness)
    for xi, value, exact in zip(x, got, reference(x, amplitude, center, width, steepness), strict=True):
        power = float(abs((mpmath.mpf(float(xi)) - center) * width) ** steepness)
        if power > EXP_OVERFLOW:
            assert value == 0.0
            continue
        # Rounding of the distance and the power, amplified by d log sech / d log power.
        bound = EPS * (4.0 + 2.0 * power * math.tanh(power) * (steepness + 1.0))
        assert abs(value - exact) <= bound * abs(exact), (xi, value, exact)


@pytest.mark.parametrize("steepness", [0.5, 1.0, 2.5, 3.7])
def test_peak_is_symmetric_and_finite_on_both_sides(steepness):
    # The naive amplitude * quasi_sech_cy(x - center, ...) is NaN left of the
    # centre for a non-integral steepness.
    center, offsets = 3.0, np.arange(1, 200) / 16.0
    left = quasi_sech_peak(center - offsets, 2.0, center, 0.8, steepness)
    right = quasi_sech_peak(center + offsets, 2.0, center, 0.8, steepness)
    assert np.isfinite(left).all()
    np.testing.assert_array_equal(left, right)
    assert quasi_sech_peak(center, 2.0, center, 0.8, steepness) == 2.0


def test_far_tails_are_zero_without_warnings():
    x = np.array([-np.inf, -1.0e300, -800.0, 800.0, 1.0e300, np.inf])
    with warnings.catch_warnings(), np.errstate(all="raise"):
        warnings.simplefilter("error")
        np.testing.assert_array_equal(quasi_sech_peak(x, 1.0, 0.0, 1.0, 3.0), np.zeros(6))
        np.testing.assert_array_equal(quasi_sech_peak(x, 1.0, 0.0, 1.0, 1.0), np.zeros(6))


def test_nan_in_x_gives_nan_there_only():
    got = quasi_sech_peak(np.array([np.nan, 0.0]), 1.0, 0.0, 1.0, 2.5)
    assert np.isnan(got[0]) and got[1] == 1.0


def nested(shape):
    return np.linspace(-4.0, 4.0, math.prod(shape)).reshape(shape)


INPUTS = {
    "list": ([-1.0, 0.0, 0.5, 2.0], (4,)),
    "nested_list": ([[-1.0, 0.0], [0.5, 2.0]], (2, 2)),
    "tuple_of_ints": ((-2, 0, 1, 3), (4,)),
    "int_array": (np.arange(-3, 4), (7,)),
    "float32": (np.linspace(-3.0, 3.0, 5, dtype=np.float32), (5,)),
    "big_endian": (np.linspace(-3.0, 3.0, 5).astype(">f8"), (5,)),
    "2d": (nested((3, 4)), (3, 4)),
    "3d": (nested((2, 3, 4)), (2, 3, 4)),
    "transposed": (nested((3, 4)).T, (4, 3)),
    "fortran_order": (np.asfortranarray(nested((3, 4))), (3, 4)),
    "strided": (nested((20,))[::-3], (7,)),
    "zero_d": (np.array(0.75), ()),
    "empty": (np.empty((0, 3)), (0, 3)),
}


@pytest.mark.parametrize("name", INPUTS)
def test_any_array_like_gives_an_array_of_its_shape(name):
    x, shape = INPUTS[name]
    got = quasi_sech_peak(x, 2.0, 0.5, 0.8, 2.5)
    assert type(got) is np.ndarray and got.dtype == np.float64 and got.shape == shape
    # Element by element the values of the same numbers as a plain vector.
    flat = np.array(np.asarray(x, dtype=np.float64).tolist(), dtype=np.float64).reshape(-1)
    np.testing.assert_array_equal(got.reshape(-1), quasi_sech_peak(flat, 2.0, 0.5, 0.8, 2.5))


@pytest.mark.parametrize("x", [0.75, 3, np.float64(0.75), np.float32(0.75)])
def test_a_number_gives_a_numpy_float(x):
    got = quasi_sech_peak(x, 2.0, 0.5, 0.8, 2.5)
    assert type(got) is np.float64
    assert got == quasi_sech_peak(np.array([float(x)]), 2.0, 0.5, 0.8, 2.5)[0]


def test_input_is_left_unchanged():
    x = np.linspace(-3.0, 3.0, 13)
    kept = x.copy()
    quasi_sech_peak(x, 2.0, 0.5, 0.8, 2.5)
    np.testing.assert_array_equal(x, kept)


# --- parameters ---------------------------------------------------------------------

BAD_SHAPES = [
    ({"width": 0.0}, ValueError, "width must be positive and finite, got 0.0"),
    ({"width": -0.8}, ValueError, "width must be positive and finite, got -0.8"),
    ({"width": math.nan}, ValueError, "width must be positive and finite, got nan"),
    ({"width": math.inf}, ValueError, "width must be positive and finite, got inf"),
    ({"steepness": 0.0}, ValueError, "steepness must be positive, got 0.0"),
    ({"steepness": -2.0}, ValueError, "steepness must be positive, got -2.0"),
    ({"steepness": math.nan}, ValueError, "steepness must be positive, got nan"),
    ({"width": "0.8"}, TypeError, "width must be a real number, not str"),
    ({"steepness": None}, TypeError, "steepness must be a real number, not NoneType"),
]
DERIVED = {
    "peak": lambda width=0.8, steepness=2.5: quasi_sech_peak([0.0, 1.0], 1.0, 0.0, width, steepness),
    "height": lambda width=0.8, steepness=2.5: quasi_sech_height(1.0, width, steepness),
    "fwhm": lambda width=0.8, steepness=2.5: quasi_sech_fwhm(width, steepness),
    "area": lambda width=0.8, steepness=2.5: quasi_sech_area(1.0, width, steepness),
}


@pytest.mark.parametrize("function", DERIVED)
@pytest.mark.parametrize("arguments, error, message", BAD_SHAPES)
def test_parameters_that_describe_no_peak_are_refused(function, arguments, error, message):
    with pytest.raises(error) as raised:
        DERIVED[function](**arguments)
    assert str(raised.value) == message


@pytest.mark.parametrize("name", ["amplitude", "center"])
def test_text_is_refused_for_amplitude_and_center(name):
    with pytest.raises(TypeError) as raised:
        quasi_sech_peak([0.0], **{name: "1"})
    assert str(raised.value) == f"{name} must be a real number, not str"


# --- derived quantities ---------------------------------------------------------------


@pytest.mark.parametrize("amplitude, center, width, steepness", SHAPES)
def test_fwhm_spans_the_half_maximum(amplitude, center, width, steepness):
    fwhm = quasi_sech_fwhm(width, steepness)
    ends = quasi_sech_peak([center - fwhm / 2, center + fwhm / 2], amplitude, center, width, steepness)
    np.testing.assert_allclose(ends, amplitude / 2, rtol=1e-12)


@pytest.mark.parametrize("amplitude, center, width, steepness", SHAPES)
def test_height_is_the_extreme_value(amplitude, center, width, steepness):
    fwhm = quasi_sech_fwhm(width, steepness)
    x = np.linspace(center - 3 * fwhm, center + 3 * fwhm, 6001)  # the centre among them
    values = quasi_sech_peak(x, amplitude, center, width, steepness)
    extreme = values.max() if amplitude > 0 else values.min()
    assert extreme == quasi_sech_height(amplitude, width, steepness) == amplitude


@pytest.mark.parametrize("steepness", [0.3, 0.5, 0.8, 1.0, 1.5, 2.0, 2.5, 3.7, 10.0, 40.0])
def test_area_is_the_integral_of_the_peak(steepness):
    amplitude, center, width = -1.7, 4.0, 0.6
    with mpmath.workdps(30):
        integral = mpmath.quad(
            lambda x: amplitude * mpmath.sech(abs((x - center) * width) ** steepness),
            [
                -mpmath.inf,
                center - 5 / width,
                center - 1 / width,
                center,
                center + 1 / width,
                center + 5 / width,
                mpmath.inf,
            ],
        )
    assert quasi_sech_area(amplitude, width, steepness) == pytest.approx(float(integral), rel=1e-14)


@pytest.mark.parametrize(
    "amplitude, width, steepness, area",
    [
        (2.0, 0.5, 1.0, 4.0 * math.pi),  # amplitude * pi / width
        (2.0, 0.5, math.inf, 8.0),  # a box: 2 * amplitude / width
        (0.0, 0.5, 2.0, 0.0),
        (2.0, 0.5, 1e-3, math.inf),  # tails too slow for a float
        (-2.0, 0.5, 1e-3, -math.inf),
    ],
)
def test_area_in_closed_form_and_at_the_limits(amplitude, width, steepness, area):
    assert quasi_sech_area(amplitude, width, steepness) == pytest.approx(area, rel=2 * EPS)


@pytest.mark.parametrize(
    "width, steepness, fwhm",
    [(0.5, 1.0, 4.0 * math.acosh(2.0)), (0.5, math.inf, 4.0), (1.0, 1e-4, math.inf)],
)
def test_fwhm_in_closed_form_and_at_the_limits(width, steepness, fwhm):
    assert quasi_sech_fwhm(width, steepness) == pytest.approx(fwhm, rel=2 * EPS)


# --- what x may be -----------------------------------------------------------------------

FORMS = {
    "peak": lambda x, amplitude=2.0, center=0.5: quasi_sech_peak(x, amplitude, center, 0.8, 2.5),
    "fwhm_peak": lambda x, amplitude=2.0, center=0.5: quasi_sech_fwhm_peak(x, amplitude, center, 2.7, 2.5),
    "split_peak": lambda x, amplitude=2.0, center=0.5: split_quasi_sech_peak(x, amplitude, center, 0.8, 2.5, 0.3, 1.2),
}
REFUSED_X = [
    (None, "NoneType"),
    ([None, 1.0], "NoneType"),
    ([1.0, "2.0"], "str"),
    ("1.5", "str"),
    (b"1.5", "bytes"),
    (1.0 + 2.0j, "complex128"),
    (np.array([0.5, 1.0j]), "complex128"),
    (np.array(["2026-01-01"], dtype="datetime64[D]"), "datetime64[D]"),
]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("x, what", REFUSED_X)
def test_x_that_holds_no_real_numbers_is_refused(form, x, what):
    # NumPy alone would give NaN for None, a number for "1.5" and the real
    # part of a complex number, with a ComplexWarning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError) as raised:
            FORMS[form](x)
    assert str(raised.value) == f"x must hold real numbers, not {what}"


@pytest.mark.parametrize("form", FORMS)
def test_a_masked_x_keeps_its_mask(form):
    x = np.ma.masked_array([-1.0, 0.5, 2.0, 1e300], mask=[False, True, False, True])
    got = FORMS[form](x)
    assert isinstance(got, np.ma.MaskedArray) and got.dtype == np.float64
    np.testing.assert_array_equal(np.ma.getmaskarray(got), [False, True, False, True])
    np.testing.assert_array_equal(got.data, FORMS[form](x.data))
    got.mask[0] = True  # the result's own mask, not a view of x's
    assert not x.mask[0]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize(
    "name, value, message",
    [
        ("center", math.nan, "center must be finite, got nan"),
        ("center", -math.inf, "center must be finite, got -inf"),
        ("amplitude", math.inf, "amplitude must be finite, got inf"),
        ("amplitude", math.nan, "amplitude must be finite, got nan"),
    ],
)
def test_a_centre_or_amplitude_that_is_not_finite_is_refused(form, name, value, message):
    with pytest.raises(ValueError) as raised:
        FORMS[form]([0.0, 1.0], **{name: value})
    assert str(raised.value) == message


@pytest.mark.parametrize("name", ["amplitude", "center", "width", "steepness"])
def test_complex_parameters_are_refused(name):
    arguments = {"amplitude": 1.0, "center": 0.0, "width": 1.0, "steepness": 1.0, name: np.complex128(1.0)}
    with pytest.raises(TypeError) as raised:
        quasi_sech_peak([0.0], **arguments)
    assert str(raised.value) == f"{name} must be a real number, not complex128"


def test_numpy_scalars_are_taken_for_every_parameter():
    x = np.array([-1.0, 0.0, 2.5])
    got = quasi_sech_peak(x, np.float32(2.0), np.int64(0), np.float16(0.5), np.int32(2))
    np.testing.assert_array_equal(got, quasi_sech_peak(x, 2.0, 0.0, 0.5, 2.0))
    assert quasi_sech_fwhm(np.float32(0.5), np.int64(2)) == quasi_sech_fwhm(0.5, 2.0)
    assert quasi_sech_area(np.int64(2), np.float32(0.5), np.int8(2)) == quasi_sech_area(2.0, 0.5, 2.0)
    assert type(quasi_sech_peak(np.int64(205), 1.0, 205.0)) is np.float64


TINIEST, LARGEST = 5e-324, float(np.finfo(np.float64).max)
EXTREME_X = np.array([-np.inf, -LARGEST, -1.0, -TINIEST, 0.0, TINIEST, 1e-3, 1.0, 1e300, LARGEST, np.inf, np.nan])
AMPLITUDES = [-LARGEST, -1.0, -1e-300, 0.0, TINIEST, 1e308]
CENTERS = [-LARGEST, 0.0, 1e300]
WIDTHS = [TINIEST, 1e-300, 1.0, 1e300, LARGEST]
STEEPNESSES = [TINIEST, 1e-300, 0.5, 1.0, 400.0, 1e300, math.inf]


@pytest.mark.parametrize("form", ["peak", "fwhm_peak", "split_peak"])
def test_no_numpy_warning_for_any_finite_or_infinite_parameter(form):
    # Every parameter from the smallest to the largest double, each infinite
    # value allowed, under NumPy's most talkative error state.
    function = {
        "peak": lambda a, c, w, s: quasi_sech_peak(EXTREME_X, a, c, w, s),
        "fwhm_peak": lambda a, c, w, s: quasi_sech_fwhm_peak(EXTREME_X, a, c, w, s),
        "split_peak": lambda a, c, w, s: split_quasi_sech_peak(EXTREME_X, a, c, w, s, 1.0 / w, 1.0 / s),
    }[form]
    with warnings.catch_warnings(), np.errstate(all="warn"):
        warnings.simplefilter("error")
        for amplitude, center, width, steepness in itertools.product(AMPLITUDES, CENTERS, WIDTHS, STEEPNESSES):
            if form == "split_peak" and not (0.0 < 1.0 / width < math.inf and 1.0 / steepness > 0.0):
                continue
            got = function(amplitude, center, width, steepness)
            # Finite wherever x is a number, and never beyond the amplitude.
            assert (np.isnan(got) == np.isnan(EXTREME_X)).all(), (amplitude, center, width, steepness, got)
            assert (np.abs(got[:-1]) <= abs(amplitude)).all()


# --- the fwhm form and the split peak -----------------------------------------------------


@pytest.mark.parametrize("amplitude, center, width, steepness", SHAPES)
def test_fwhm_form_is_the_peak_of_that_fwhm(amplitude, center, width, steepness):
    fwhm = quasi_sech_fwhm(width, steepness)
    assert quasi_sech_width(fwhm, steepness) == pytest.approx(width, rel=4 * EPS)
    x = center + np.random.default_rng(11).normal(0.0, 3.0 / width, 400)
    by_fwhm = quasi_sech_fwhm_peak(x, amplitude, center, fwhm, steepness)
    power = np.abs((x - center) * width) ** steepness
    # The same curve, to the rounding of the two ways of scaling the distance.
    tolerance = 8 * EPS * (1.0 + power * np.tanh(power) * (steepness + 1.0))
    np.testing.assert_array_less(
        np.abs(by_fwhm - quasi_sech_peak(x, amplitude, center, width, steepness)), tolerance * abs(amplitude) + 1e-300
    )
    np.testing.assert_allclose(
        quasi_sech_fwhm_peak([center - fwhm / 2, center + fwhm / 2], amplitude, center, fwhm, steepness),
        amplitude / 2,
        rtol=1e-14,
    )


SPLIT_SHAPES = [(2.0, 1.0, 0.8, 2.5, 0.3, 1.2), (-1.0, -4.0, 3.0, 0.5, 3.0, 4.0), (1.0, 0.0, 1.0, 1.0, 1.0, 1.0)]


@pytest.mark.parametrize("amplitude, center, width, steepness, width_r, steepness_r", SPLIT_SHAPES)
def test_split_peak_is_one_symmetric_peak_on_each_side(amplitude, center, width, steepness, width_r, steepness_r):
    offsets = np.linspace(0.0, 10.0, 101)
    left = split_quasi_sech_peak(center - offsets, amplitude, center, width, steepness, width_r, steepness_r)
    right = split_quasi_sech_peak(center + offsets, amplitude, center, width, steepness, width_r, steepness_r)
    np.testing.assert_array_equal(left, quasi_sech_peak(center - offsets, amplitude, center, width, steepness))
    np.testing.assert_array_equal(right, quasi_sech_peak(center + offsets, amplitude, center, width_r, steepness_r))
    half_left = quasi_sech_fwhm(width, steepness) / 2
    half_right = quasi_sech_fwhm(width_r, steepness_r) / 2
    fwhm = split_quasi_sech_fwhm(width, steepness, width_r, steepness_r)
    assert fwhm == pytest.approx(half_left + half_right, rel=2 * EPS)
    ends = split_quasi_sech_peak(
        [center - half_left, center + half_right], amplitude, center, width, steepness, width_r, steepness_r
    )
    np.testing.assert_allclose(ends, amplitude / 2, rtol=1e-12)
    with mpmath.workdps(30):
        integral = mpmath.quad(
            lambda x: (
                amplitude
                * mpmath.sech(
                    abs((x - center) * (width if x < center else width_r)) ** (steepness if x < center else steepness_r)
                )
            ),
            [-mpmath.inf, center - 5 / width, center, center + 5 / width_r, mpmath.inf],
        )
    area = split_quasi_sech_area(amplitude, width, steepness, width_r, steepness_r)
    assert area == pytest.approx(float(integral), rel=1e-13)


@pytest.mark.parametrize(
    "function, arguments, message",
    [
        (split_quasi_sech_peak, ([0.0], 1.0, 0.0, 1.0, 1.0, 0.0, 1.0), "width_r must be positive and finite, got 0.0"),
        (split_quasi_sech_peak, ([0.0], 1.0, 0.0, 1.0, 1.0, 1.0, -1.0), "steepness_r must be positive, got -1.0"),
        (split_quasi_sech_fwhm, (1.0, 1.0, math.inf, 1.0), "width_r must be positive and finite, got inf"),
        (split_quasi_sech_area, (1.0, 1.0, 1.0, 1.0, math.nan), "steepness_r must be positive, got nan"),
        (quasi_sech_fwhm_peak, ([0.0], 1.0, 0.0, 0.0, 1.0), "fwhm must be positive and finite, got 0.0"),
        (quasi_sech_width, (-2.0, 1.0), "fwhm must be positive and finite, got -2.0"),
    ],
)
def test_shapes_of_the_other_forms_that_describe_no_peak_are_refused(function, arguments, message):
    with pytest.raises(ValueError) as raised:
        function(*arguments)
    assert str(raised.value) == message


# --- without lmfit, and for type checkers ----------------------------------------------


def test_peak_module_imports_without_lmfit_and_the_model_module_says_what_it_needs():
    process = run_python(
        """
        import sys
        sys.modules["lmfit"] = None  # as if not installed
        from morvane.pellix.ostrel.peaks import quasi_sech_peak
        print(quasi_sech_peak(0.0, 2.0))
        try:
            import morvane.pellix.ostrel.peaks_lmfit
        except ModuleNotFoundError as error:
            print(error.name, "|", error)
        """
    )
    assert process.stdout.splitlines() == [
        "2.0",
        "lmfit | morvane.pellix.ostrel.peaks_lmfit needs lmfit (pip install lmfit); "
        "the peak function itself is in morvane.pellix.ostrel.peaks",
    ]


TYPED_USE = """\
import numpy as np
import numpy.typing as npt
from morvane.pellix.ostrel.peaks import (
    quasi_sech_area, quasi_sech_fwhm, quasi_sech_fwhm_peak, quasi_sech_peak, split_quasi_sech_peak
)
vector: npt.NDArray[np.float64] = quasi_sech_peak([0.0, 1.0], 2.0, 0.0, 0.8, 2.5)
grid: npt.NDArray[np.float64] = quasi_sech_peak(np.zeros((2, 3)), steepness=1.5)
number: np.float64 = quasi_sech_peak(0.5, 2.0)
derived: float = quasi_sech_fwhm(0.8, 2.5) + quasi_sech_area(2.0, 0.8, 2.5)
wrong: str = quasi_sech_fwhm(0.8, 2.5)
quasi_sech_peak([0.0], width="0.8")
scalars: np.float64 = quasi_sech_peak(np.int64(205), np.float32(2.0), np.int64(205), np.float16(0.5))
by_fwhm: np.float64 = quasi_sech_fwhm_peak(np.float32(1.0), fwhm=np.int64(3))
quasi_sech_fwhm_peak([0.0], fwhm=1j)
area_of_numpy: float = quasi_sech_area(np.float32(2.0), np.int64(1), np.float64(2.5))
quasi_sech_peak("205", 1.0, 205.0)
quasi_sech_peak(1 + 2j)
split_quasi_sech_peak(b"1.5")
quasi_sech_fwhm_peak(np.array([0.5, 1j]))
quasi_sech_peak(["1.0", "2.0"])
of_ints: npt.NDArray[np.float64] = quasi_sech_peak([1, 2, 3]) + quasi_sech_peak((1, 2.5)) + quasi_sech_peak([[1], [2]])
of_arrays: npt.NDArray[np.float64] = quasi_sech_peak(np.arange(3)) + split_quasi_sech_peak(np.ones(2, dtype=np.float32))
"""


def checker_error_lines(checker, tmp_path, source=TYPED_USE):
    """The lines of `source` that `checker`, in strict mode, reports errors on."""
    pytest.importorskip(checker)
    (tmp_path / "typed_peaks.py").write_text(source)
    if checker == "mypy":
        options = ["--strict", "--cache-dir", "/dev/null", "--no-error-summary"]
    else:
        (tmp_path / "pyrightconfig.json").write_text('{"typeCheckingMode": "strict"}')
        options = ["--pythonpath", sys.executable]
    process = subprocess.run(
        [sys.executable, "-P", "-m", checker, *options, "typed_peaks.py"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    lines = {
        line.split("typed_peaks.py:")[1].split(":")[0] for line in process.stdout.splitlines() if " error: " in line
    }
    return sorted(lines, key=int), process.stdout


@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_type_checkers_know_the_peak_types(checker, tmp_path):
    lines, report = checker_error_lines(checker, tmp_path)
    # Exactly the misuses (a str result, text and complex parameters, text,
    # bytes and complex x), nothing in the correct lines.
    assert lines == ["10", "11", "14", "16", "17", "18", "19", "20"], report


@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_type_checkers_accept_a_script_that_uses_every_peak_function_and_model(checker, tmp_path):
    pytest.importorskip("lmfit")
    lines, report = checker_error_lines(checker, tmp_path, (EXAMPLES / "typed_peaks.py").read_text(encoding="utf-8"))
    assert lines == [], report


# --- the lmfit model --------------------------------------------------------------------


@pytest.fixture(scope="module")
def lmfit():
    return pytest.importorskip("lmfit")


@pytest.fixture(scope="module")
def model_type(lmfit):
    from morvane.pellix.ostrel.peaks_lmfit import QuasiSechModel

    return QuasiSechModel


def test_model_is_made_like_lmfits_peak_models(model_type):
    model = model_type(prefix="p1_")
    assert (model.independent_vars, model.prefix) == (["x"], "p1_")
    assert model.param_names == ["p1_amplitude", "p1_center", "p1_width", "p1_steepness"]
    parameters = model.make_params(p1_amplitude=2.0, p1_center=1.0, p1_width=0.8, p1_steepness=2.5)
    assert (parameters["p1_width"].min, parameters["p1_steepness"].min) == (0.0, 0.0)
    assert parameters["p1_fwhm"].value == pytest.approx(quasi_sech_fwhm(0.8, 2.5), rel=1e-15)
    assert parameters["p1_height"].value == 2.0
    x = np.linspace(-3.0, 5.0, 17)
    np.testing.assert_array_equal(model.eval(parameters, x=x), quasi_sech_peak(x, 2.0, 1.0, 0.8, 2.5))


def one_peak(amplitude, center, width, steepness, seed=3, noise=0.02):
    x = np.linspace(center - 6 / width, center + 6 / width, 301)
    y = quasi_sech_peak(x, amplitude, center, width, steepness)
    return x, y + np.random.default_rng(seed).normal(0.0, noise * abs(amplitude), x.size)


GUESSED = [(3.0, 10.0, 0.5, 1.0), (3.0, 10.0, 0.5, 2.5), (0.4, -2.0, 4.0, 0.7), (-3.0, 10.0, 0.5, 1.8)]


@pytest.mark.parametrize("amplitude, center, width, steepness", GUESSED)
def test_guess_starts_near_the_peak_and_the_fit_finds_it(model_type, amplitude, center, width, steepness):
    x, y = one_peak(amplitude, center, width, steepness)
    model = model_type()
    # Shuffled, as guess must not rely on sorted data.
    order = np.random.default_rng(5).permutation(x.size)
    start = model.guess(y[order], x=x[order], negative=amplitude < 0)
    assert start["amplitude"].value == pytest.approx(amplitude, rel=0.15)
    assert start["center"].value == pytest.approx(center, abs=0.1 / width)
    assert start["fwhm"].value == pytest.approx(quasi_sech_fwhm(width, steepness), rel=0.15)
    assert start["steepness"].value == pytest.approx(steepness, rel=0.5)
    result = model.fit(y, start, x=x)
    assert result.success
    fitted = [result.params[name] for name in ("amplitude", "center", "width", "steepness")]
    for parameter, true_value in zip(fitted, (amplitude, center, width, steepness), strict=True):
        assert abs(parameter.value - true_value) < 5 * parameter.stderr, parameter


def test_guess_keywords_override_the_estimates(model_type):
    x, y = one_peak(3.0, 10.0, 0.5, 2.0)
    start = model_type(prefix="a_").guess(y, x, steepness=1.25, center=9.0)
    assert (start["a_steepness"].value, start["a_center"].value) == (1.25, 9.0)


# --- synthetic spectra: several peaks on a baseline ------------------------------------

PEAKS = [(5.0, 30.0, 0.3, 1.7), (3.0, 60.0, 0.15, 2.6), (2.0, 78.0, 0.5, 0.9)]
BASELINE = (1.0, 0.02)  # intercept, slope
NAMES = ("amplitude", "center", "width", "steepness")


def synthetic_spectrum(seed):
    x = np.linspace(0.0, 100.0, 801)
    y = BASELINE[0] + BASELINE[1] * x
    for peak in PEAKS:
        y = y + quasi_sech_peak(x, *peak)
    return x, y + np.random.default_rng(seed).normal(0.0, 0.05, x.size)


def fit_spectrum_with_lmfit(x, y, start):
    lmfit = pytest.importorskip("lmfit")
    from morvane.pellix.ostrel.peaks_lmfit import QuasiSechModel

    model = lmfit.models.LinearModel()
    parameters = model.make_params(intercept=start[0], slope=start[1])
    for index in range(len(PEAKS)):
        peak = QuasiSechModel(prefix=f"p{index}_")
        model = model + peak
        parameters.update(peak.make_params(**dict(zip(NAMES, start[2 + 4 * index : 6 + 4 * index], strict=True))))
    result = model.fit(y, parameters, x=x)
    assert result.success
    names = ["intercept", "slope"] + [f"p{index}_{name}" for index in range(len(PEAKS)) for name in NAMES]
    return [result.params[name].value for name in names], [result.params[name].stderr for name in names]


def spectrum_function(x, intercept, slope, *peaks):
    y = intercept + slope * x
    for start in range(0, len(peaks), 4):
        y = y + quasi_sech_peak(x, *peaks[start : start + 4])
    return y


def fit_spectrum_with_curve_fit(x, y, start):
    optimize = pytest.importorskip("scipy.optimize")
    lower = [-np.inf, -np.inf] + [-np.inf, -np.inf, 0.0, 0.0] * len(PEAKS)
    values, covariance = optimize.curve_fit(spectrum_function, x, y, p0=start, bounds=(lower, np.inf))
    return list(values), list(np.sqrt(np.diag(covariance)))


# Start values off by 10-60 %, as read off a plot; steepness 1 for every peak.
ROUGH_START = [0.5, 0.0, 4.0, 31.0, 0.25, 1.0, 3.5, 58.0, 0.2, 1.0, 2.5, 77.0, 0.4, 1.0]


@pytest.mark.parametrize("seed", [1, 2026])
@pytest.mark.parametrize("fit", [fit_spectrum_with_lmfit, fit_spectrum_with_curve_fit], ids=["lmfit", "curve_fit"])
def test_fit_recovers_a_spectrum_of_peaks_on_a_baseline(fit, seed):
    x, y = synthetic_spectrum(seed)
    values, errors = fit(x, y, ROUGH_START)
    true_values = [*BASELINE, *np.ravel(PEAKS)]
    for value, error, true_value in zip(values, errors, true_values, strict=True):
        # Within five standard errors, and each error below 2 % of the value.
        assert abs(value - true_value) < 5 * error and error < 0.02 * abs(true_value), (value, error, true_value)


def test_lmfit_and_curve_fit_agree_on_a_spectrum():
    x, y = synthetic_spectrum(7)
    by_lmfit, lmfit_errors = fit_spectrum_with_lmfit(x, y, ROUGH_START)
    by_curve_fit, curve_fit_errors = fit_spectrum_with_curve_fit(x, y, ROUGH_START)
    np.testing.assert_allclose(by_lmfit, by_curve_fit, rtol=1e-5)
    np.testing.assert_allclose(lmfit_errors, curve_fit_errors, rtol=1e-3)


# --- real Raman spectra -------------------------------------------------------------------

# spectrapepper's spectra: two strong bands, near 177 and 206 per cm, on a slowly
# changing background, fitted over the window between their flanks. 18 of the
# 196 (57 among them) show weak further bands there, which two peaks leave in
# the residuals, and are not taken.
RAMAN_WINDOW = (155.0, 235.0)
RAMAN_SPECTRA = [0, 60, 123, 195]


@pytest.fixture(scope="module")
def raman_spectra():
    spectrapepper = pytest.importorskip("spectrapepper")
    shift, intensities = spectrapepper.load_spectras()
    shift, intensities = np.asarray(shift, dtype=np.float64), np.asarray(intensities, dtype=np.float64)
    inside = (shift > RAMAN_WINDOW[0]) & (shift < RAMAN_WINDOW[1])
    return shift[inside], intensities[:, inside]


def raman_fit(lmfit, x, y, shape=None):
    """Two bands of `shape` (the quasi-secant model by default) on a quadratic background."""
    if shape is None:
        from morvane.pellix.ostrel.peaks_lmfit import QuasiSechModel as shape
    low, high, baseline = shape(prefix="low_"), shape(prefix="high_"), lmfit.models.QuadraticModel()
    # A straight line through the ends to start with, each band guessed above it.
    slope = (y[-1] - y[0]) / (x[-1] - x[0])
    parameters = baseline.make_params(a=0.0, b=slope, c=y[0] - slope * x[0])
    above = y - (y[0] + slope * (x - x[0]))
    split = x < 192.0  # the dip between the bands
    parameters.update(low.guess(above[split], x=x[split]))
    parameters.update(high.guess(above[~split], x=x[~split]))
    result = (baseline + low + high).fit(y, parameters, x=x)
    assert result.success
    return result


@pytest.mark.parametrize("index", RAMAN_SPECTRA)
def test_fit_of_a_raman_spectrum_follows_it(lmfit, raman_spectra, index):
    x, spectra = raman_spectra
    y = spectra[index]
    result = raman_fit(lmfit, x, y)
    parameters = result.params
    residual = y - result.best_fit
    strong = parameters["high_height"].value
    spacing = np.diff(x).mean()
    # The bands are where the data peak, as high and as wide as the data show.
    for prefix, (low, high) in {"low_": (165.0, 190.0), "high_": (195.0, 220.0)}.items():
        band = (x > low) & (x < high)
        top = np.argmax(y[band])
        assert abs(parameters[prefix + "center"].value - x[band][top]) < 2 * spacing
        assert abs(result.best_fit[band][top] - y[band][top]) < 0.05 * strong
    above = y - lmfit.models.QuadraticModel().eval(parameters, x=x)
    half = x[above > strong / 2]
    assert parameters["high_fwhm"].value == pytest.approx(np.ptp(half), abs=2 * spacing)
    # The residuals: small against the strong band (what is left are weak
    # bands and shoulders of the real spectrum that the fit has no peak for).
    assert np.sqrt(np.mean(residual**2)) < 0.02 * strong
    assert np.abs(residual).max() < 0.05 * strong
    assert result.rsquared > 0.99


@pytest.mark.parametrize("index", RAMAN_SPECTRA)
def test_raman_bands_fit_better_than_lorentzians_or_gaussians(lmfit, raman_spectra, index):
    x, spectra = raman_spectra
    y = spectra[index]
    chi_squares = {
        shape.__name__: raman_fit(lmfit, x, y, shape).chisqr
        for shape in (lmfit.models.LorentzianModel, lmfit.models.GaussianModel)
    }
    assert raman_fit(lmfit, x, y).chisqr < min(chi_squares.values()), chi_squares


def test_curve_fit_agrees_with_lmfit_on_a_raman_spectrum(lmfit, raman_spectra):
    optimize = pytest.importorskip("scipy.optimize")
    x, spectra = raman_spectra
    y = spectra[0]
    by_lmfit = raman_fit(lmfit, x, y).params
    order = ["a", "b", "c"] + [f"{band}_{name}" for band in ("low", "high") for name in NAMES]
    start = [by_lmfit[name].init_value for name in order]
    lower = [-np.inf] * 3 + [-np.inf, -np.inf, 0.0, 0.0] * 2

    def bands(x, a, b, c, *peaks):
        return spectrum_function(x, c, b, *peaks) + a * x**2

    values, _ = optimize.curve_fit(bands, x, y, p0=start, bounds=(lower, np.inf))
    np.testing.assert_allclose(values, [by_lmfit[name].value for name in order], rtol=1e-4)


# --- the examples ---------------------------------------------------------------------

# Each example's clients, a line its output starts with, and its arguments.
EXAMPLE_RUNS = {
    "fit_peaks_lmfit.py": (("lmfit",), "p2_steepness: 2.6283 +/- 0.0255 (true 2.6)", ()),
    "fit_peaks_curve_fit.py": (("scipy",), "peak 2 steepness: 2.6283 +/- 0.0255 (true 2.6)", ()),
    "fit_raman_spectrum.py": (("lmfit", "spectrapepper"), "R-squared 0.9992, rms residual 0.080", ()),
    "typed_peaks.py": (("lmfit", "pandas"), "areas {'a_area': 14.2, 'b_area': 12.84, 'c_area': 8.21}", ()),
    "peak_threshold.py": (("mpmath",), "90 % at steepness 0.489124; MIN_PEAK_STEEPNESS = 0.489124", ()),
    "fit_eels_plasmon.py": (("lmfit", "exspy"), "SplitQuasiSechModel: reduced chi-square 1.08", ()),
    # Two of the Raman spectra and both EELS peaks; the times vary.
    "compare_peak_models.py": (
        ("lmfit", "spectrapepper", "exspy"),
        "| split quasi-sech | 4/4 | 0.0224 | 41.7 | 1.08 | ",
        ("--raman-every", "98"),
    ),
}


@pytest.mark.parametrize("example", EXAMPLE_RUNS)
def test_example_runs_without_warnings(tmp_path, example):
    clients, line, arguments = EXAMPLE_RUNS[example]
    for client in clients:
        if importlib.util.find_spec(client) is None:
            pytest.skip(f"{client} is not installed")
    process = subprocess.run(
        [sys.executable, "-P", "-W", "error", str(EXAMPLES / example), *arguments],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert (process.returncode, process.stderr) == (0, "")
    assert any(output.startswith(line) for output in process.stdout.splitlines()), process.stdout


# --- every lmfit method, with bounds from 0 -----------------------------------------------

# Options that keep the global methods short; brute's grid of 9 points a side
# holds the lower bounds 0 and the true values.
METHOD_OPTIONS = {
    "leastsq": {},
    "least_squares": {},
    "nelder": {},
    "lbfgsb": {},
    "powell": {},
    "differential_evolution": {"seed": 1},
    "shgo": {},
    "dual_annealing": {"seed": 1},
    "ampgo": {"maxfunevals": 300},
    "brute": {"Ns": 9},
}


@pytest.mark.parametrize("method", METHOD_OPTIONS)
def test_every_lmfit_method_fits_with_width_and_steepness_bounded_from_0(model_type, method):
    x, y = one_peak(3.0, 10.0, 0.5, 2.0, noise=0.005)
    model = model_type()
    parameters = model.make_params(
        amplitude={"value": 3.0, "vary": False},
        center={"value": 10.0, "vary": False},
        width={"value": 0.6, "min": 0.0, "max": 2.0},
        steepness={"value": 1.5, "min": 0.0, "max": 8.0},
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = model.fit(y, parameters, x=x, method=method, fit_kws=METHOD_OPTIONS[method])
    assert result.params["width"].value == pytest.approx(0.5, rel=0.01)
    assert result.params["steepness"].value == pytest.approx(2.0, rel=0.02)
    assert result.params["fwhm"].value == pytest.approx(quasi_sech_fwhm(0.5, 2.0), rel=0.01)


@pytest.mark.parametrize(
    "values, fwhm, area",
    [
        ({"width": 0.0, "steepness": 1.0}, 2.0 * math.acosh(2.0) / 1e-15, math.pi / 1e-15),
        ({"width": -1.0, "steepness": 0.0}, math.inf, math.inf),
        ({"width": 1.0, "steepness": 1e-300}, math.inf, math.inf),
        ({"width": math.inf, "steepness": math.inf}, 2.0 / np.finfo(np.float64).max, 2.0 / np.finfo(np.float64).max),
        ({"width": math.nan, "steepness": 1.0}, math.nan, math.nan),
    ],
)
def test_derived_parameters_at_and_beyond_the_bounds(model_type, values, fwhm, area):
    # What a minimiser may try: the bound itself, or a step past it.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        parameters = model_type().make_params(amplitude=1.0, center=0.0, **values)
        got = (parameters["fwhm"].value, parameters["area"].value)
    assert got == pytest.approx((fwhm, area), rel=1e-14, nan_ok=True)


def test_model_function_takes_the_floor_where_the_peak_function_refuses(model_type):
    model, x = model_type(), np.linspace(-3.0, 3.0, 7)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        flat = model.eval(model.make_params(amplitude=2.0, center=0.0, width=0.0, steepness=2.0), x=x)
    np.testing.assert_array_equal(flat, quasi_sech_peak(x, 2.0, 0.0, 1e-15, 2.0))
    with pytest.raises(ValueError):
        quasi_sech_peak(x, 2.0, 0.0, 0.0, 2.0)


# --- guessing from real-world data ------------------------------------------------------


@pytest.fixture(scope="module", params=["QuasiSechModel", "QuasiSechFwhmModel", "SplitQuasiSechModel"])
def any_model_type(lmfit, request):
    from morvane.pellix.ostrel import peaks_lmfit

    return getattr(peaks_lmfit, request.param)


def with_gaps(y, gap=np.nan):
    gappy = y.copy()
    gappy[[3, 100, 150, 151, 290]] = [np.nan, np.nan, np.nan, gap, np.nan]  # the top among them
    return gappy


def test_guess_leaves_nan_out(any_model_type):
    x, y = one_peak(3.0, 10.0, 0.5, 1.8)
    gappy = with_gaps(y, np.inf)
    kept = np.isfinite(gappy)
    model = any_model_type()
    start = model.guess(gappy, x=x)
    expected = model.guess(y[kept], x=x[kept])
    assert {name: p.value for name, p in start.items()} == {name: p.value for name, p in expected.items()}
    masked = model.guess(np.ma.masked_array(y, mask=~kept), x=x)
    assert {name: p.value for name, p in masked.items()} == {name: p.value for name, p in expected.items()}


def test_nan_policy_omit_fits_as_without_the_gaps(any_model_type):
    x, y = one_peak(3.0, 10.0, 0.5, 1.8)
    gappy = with_gaps(y)
    kept = np.isfinite(gappy)
    model = any_model_type(nan_policy="omit")
    result = model.fit(gappy, model.guess(gappy, x=x), x=x)
    expected = any_model_type().fit(y[kept], model.guess(gappy, x=x), x=x[kept])
    assert result.success and result.ndata == kept.sum()
    for name, parameter in expected.params.items():
        assert result.params[name].value == pytest.approx(parameter.value, rel=1e-9), name


def test_nan_policy_raise_blames_the_data_as_for_the_built_in_models(lmfit, any_model_type):
    x, y = one_peak(3.0, 10.0, 0.5, 1.8)
    gappy = with_gaps(y)
    messages = []
    for model in (any_model_type(), lmfit.models.GaussianModel()):
        with pytest.raises(ValueError) as raised:
            model.fit(gappy, model.guess(gappy, x=x), x=x)
        messages.append(str(raised.value))
    assert messages[0] == messages[1] and messages[0].startswith("NaN values detected in your input data")


@pytest.mark.parametrize(
    "x, error, message",
    [
        (None, TypeError, "x must hold the positions of the 301 values of data, not None"),
        (np.arange(300.0), ValueError, "x has 300 values but data has 301: they must go together"),
        (np.arange(302.0), ValueError, "x has 302 values but data has 301: they must go together"),
    ],
)
def test_guess_refuses_x_that_does_not_go_with_the_data(any_model_type, x, error, message):
    _, y = one_peak(3.0, 10.0, 0.5, 1.8)
    with pytest.raises(error) as raised:
        any_model_type().guess(y, x=x)
    assert str(raised.value) == message


X5 = np.arange(5.0)
Y5 = np.array([0.0, 1.0, 3.0, 1.0, 0.0])


@pytest.mark.parametrize(
    "data, x, message",
    [
        # Not "x has 5 values but data has 1": the missing data named as such.
        (None, X5, "data must hold real numbers, not NoneType"),
        (None, None, "data must hold real numbers, not NoneType"),
        ([0.0, 1.0, None, 1.0, 0.0], X5, "data must hold real numbers, not NoneType"),
        (Y5, [str(value) for value in X5], "x must hold real numbers, not str"),
        (Y5.astype(str), X5, "data must hold real numbers, not str"),
        (Y5, X5.astype("S"), "x must hold real numbers, not bytes"),
        (Y5 + 0.5j, X5, "data must hold real numbers, not complex128"),
        (Y5, X5 * (1.0 + 1.0j), "x must hold real numbers, not complex128"),
        (Y5, [0.0, 1.0, 2.0, 3.0, 4.0 + 0j], "x must hold real numbers, not complex128"),
    ],
)
def test_guess_refuses_data_or_x_that_holds_no_real_numbers(any_model_type, data, x, message):
    # NumPy alone would read the text and drop the imaginary parts (with a
    # ComplexWarning, here an error) before any check saw them.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError) as raised:
            any_model_type().guess(data, x=x)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "data, x, message",
    [
        (None, X5, "data must hold real numbers, not NoneType"),
        (Y5.astype(str), X5, "data must hold real numbers, not str"),
        (Y5 + 0.5j, X5, "data must hold real numbers, not complex128"),
        # lmfit would read the text as the numbers it spells and fit them.
        (Y5, [str(value) for value in X5], "x must hold real numbers, not str"),
        (Y5, X5 * (1.0 + 1.0j), "x must hold real numbers, not complex128"),
        (Y5, None, "x must hold real numbers, not NoneType"),
    ],
)
@pytest.mark.parametrize("composite", [False, True], ids=["alone", "peak + baseline"])
def test_fit_refuses_data_or_x_that_holds_no_real_numbers(lmfit, any_model_type, composite, data, x, message):
    peak = any_model_type()
    model = peak + lmfit.models.ConstantModel() if composite else peak
    parameters = model.make_params(c=0.0)
    parameters.update(peak.guess(Y5, x=X5))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError) as raised:
            model.fit(data, parameters, x=x)
    assert str(raised.value) == message


def test_guess_refuses_data_without_a_finite_value(any_model_type):
    with pytest.raises(ValueError) as raised:
        any_model_type().guess([np.nan, np.inf, 1.0], x=[0.0, 1.0, np.nan])
    assert str(raised.value) == "guess() needs at least one finite value of data at a finite x"


# --- the area, with its error bar, saved and loaded -----------------------------------------


def test_area_is_a_derived_parameter_with_its_error_bar(lmfit, model_type):
    x, y = one_peak(3.0, 10.0, 0.5, 1.8)
    model = model_type(prefix="p_")
    result = model.fit(y, model.guess(y, x=x), x=x)
    p = result.params
    area = p["p_area"]
    assert area.value == quasi_sech_area(p["p_amplitude"].value, p["p_width"].value, p["p_steepness"].value)
    # The error bar from the covariance of amplitude, width and steepness.
    names = ["p_amplitude", "p_width", "p_steepness"]
    indices = [result.var_names.index(name) for name in names]
    covariance = result.covar[np.ix_(indices, indices)]
    values = np.array([p[name].value for name in names])
    gradient = np.array(
        [
            (quasi_sech_area(*(values + step)) - quasi_sech_area(*(values - step))) / (2 * step[i])
            for i, step in enumerate(np.diag(values * 1e-6))
        ]
    )
    assert area.stderr == pytest.approx(math.sqrt(gradient @ covariance @ gradient), rel=1e-4)
    line = next(line for line in result.fit_report().splitlines() if "p_area:" in line)
    assert "+/-" in line and "qsech_area(p_amplitude, p_width, p_steepness)" in line


def test_a_saved_fit_loads_with_its_area_in_a_fresh_process(lmfit, tmp_path):
    saved = tmp_path / "fit.json"
    fitted = run_python(
        f"""
        import lmfit, numpy as np
        from lmfit.model import save_modelresult
        from morvane.pellix.ostrel.peaks import quasi_sech_peak
        from morvane.pellix.ostrel.peaks_lmfit import QuasiSechModel, QuasiSechFwhmModel, SplitQuasiSechModel

        x = np.linspace(0.0, 40.0, 401)
        y = 0.5 + quasi_sech_peak(x, 3.0, 12.0, 0.5, 1.8) + quasi_sech_peak(x, 2.0, 28.0, 0.4, 1.2)
        y += np.random.default_rng(3).normal(0.0, 0.02, x.size)
        model = QuasiSechModel(prefix="a_") + SplitQuasiSechModel(prefix="b_") + lmfit.models.ConstantModel()
        parameters = model.make_params(c=0.5)
        parameters.update(QuasiSechModel(prefix="a_").guess(y[x < 20] - 0.5, x=x[x < 20]))
        parameters.update(SplitQuasiSechModel(prefix="b_").guess(y[x >= 20] - 0.5, x=x[x >= 20]))
        result = model.fit(y, parameters, x=x)
        save_modelresult(result, {str(saved)!r})
        for name in ("a_area", "b_area", "b_fwhm"):
            print(name, repr(result.params[name].value), repr(result.params[name].stderr))
        """
    )
    loaded = run_python(
        f"""
        import sys, warnings
        from lmfit.model import load_modelresult

        warnings.simplefilter("ignore", DeprecationWarning)  # lmfit's own, with the newest NumPy
        result = load_modelresult({str(saved)!r})
        for name in ("a_area", "b_area", "b_fwhm"):
            print(name, repr(result.params[name].value), repr(result.params[name].stderr))
        print([line.split("==")[0].split()[0] for line in result.fit_report().splitlines() if "area" in line])
        result.params["a_width"].value = 0.25  # the expressions still evaluate
        print(result.params["a_area"].value > 1.9 * result.params["a_area"].init_value)
        """
    )
    lines = loaded.stdout.splitlines()
    assert lines[:3] == fitted.stdout.splitlines()
    assert lines[3:] == ["['a_area:', 'b_area:']", "True"]


def test_expression_symbols_are_known_to_parameters_made_by_hand(lmfit, model_type):
    parameters = lmfit.Parameters()
    parameters.add("a", value=2.0)
    parameters.add("w", value=0.5)
    parameters.add("s", value=1.0)
    parameters.add("area", expr="qsech_area(a, w, s)")
    parameters.add("fwhm", expr="qsech_fwhm(w, s)")
    assert parameters["area"].value == pytest.approx(4.0 * math.pi, rel=1e-15)
    assert parameters["fwhm"].value == quasi_sech_fwhm(0.5, 1.0)


# --- bounding and tying widths ---------------------------------------------------------------


def test_fwhm_form_ties_the_widths_of_two_peaks(lmfit):
    from morvane.pellix.ostrel.peaks_lmfit import QuasiSechFwhmModel

    x = np.linspace(0.0, 60.0, 601)
    y = quasi_sech_fwhm_peak(x, 3.0, 20.0, 6.0, 1.6) + quasi_sech_fwhm_peak(x, 1.5, 38.0, 6.0, 2.4)
    y = y + np.random.default_rng(8).normal(0.0, 0.02, x.size)
    first, second = QuasiSechFwhmModel(prefix="p1_"), QuasiSechFwhmModel(prefix="p2_")
    parameters = first.guess(y[x < 29], x=x[x < 29])
    parameters.update(second.guess(y[x >= 29], x=x[x >= 29]))
    parameters["p1_fwhm"].set(min=1.0, max=10.0)
    parameters["p2_fwhm"].set(expr="p1_fwhm")
    result = (first + second).fit(y, parameters, x=x)
    p = result.params
    assert result.nvarys == 7 and p["p2_fwhm"].value == p["p1_fwhm"].value
    assert abs(p["p1_fwhm"].value - 6.0) < 4 * p["p1_fwhm"].stderr
    for prefix, steepness in (("p1_", 1.6), ("p2_", 2.4)):
        assert abs(p[prefix + "steepness"].value - steepness) < 4 * p[prefix + "steepness"].stderr
        assert p[prefix + "width"].value == pytest.approx(
            quasi_sech_width(p["p1_fwhm"].value, p[prefix + "steepness"].value)
        )


def test_fwhm_form_fits_the_same_curve_as_the_width_form(lmfit, model_type):
    from morvane.pellix.ostrel.peaks_lmfit import QuasiSechFwhmModel

    x, y = one_peak(3.0, 10.0, 0.5, 2.5)
    by_width = model_type().fit(y, model_type().guess(y, x=x), x=x)
    by_fwhm = QuasiSechFwhmModel().fit(y, QuasiSechFwhmModel().guess(y, x=x), x=x)
    assert by_fwhm.chisqr == pytest.approx(by_width.chisqr, rel=1e-8)
    for name in ("amplitude", "center", "width", "steepness", "fwhm", "area"):
        assert by_fwhm.params[name].value == pytest.approx(by_width.params[name].value, rel=1e-5), name
        assert by_fwhm.params[name].stderr == pytest.approx(by_width.params[name].stderr, rel=1e-3), name


# --- the asymmetric peak -----------------------------------------------------------------------


def test_split_model_guesses_and_fits_an_asymmetric_peak(lmfit):
    from morvane.pellix.ostrel.peaks_lmfit import SplitQuasiSechModel

    true_values = {"amplitude": 3.0, "center": 10.0, "width": 0.8, "steepness": 1.5, "width_r": 0.3, "steepness_r": 2.2}
    x = np.linspace(0.0, 30.0, 601)
    y = split_quasi_sech_peak(x, *true_values.values()) + np.random.default_rng(4).normal(0.0, 0.02, x.size)
    model = SplitQuasiSechModel()
    start = model.guess(y, x=x)
    fwhm = split_quasi_sech_fwhm(0.8, 1.5, 0.3, 2.2)
    assert start["amplitude"].value == pytest.approx(3.0, rel=0.05)
    assert start["center"].value == pytest.approx(10.0, abs=0.15 * fwhm)  # the right side's top is flat
    assert start["fwhm"].value == pytest.approx(fwhm, rel=0.15)
    # The wider side is seen (the true half widths are 1.5 and 3.8).
    left, right = (
        quasi_sech_fwhm(start[w].value, start[s].value) for w, s in (("width", "steepness"), ("width_r", "steepness_r"))
    )
    assert right > 1.2 * left
    result = model.fit(y, start, x=x)
    p = result.params
    for name, value in true_values.items():
        assert abs(p[name].value - value) < 5 * p[name].stderr, name
    shape = [p[name].value for name in ("width", "steepness", "width_r", "steepness_r")]
    assert p["fwhm"].value == pytest.approx(split_quasi_sech_fwhm(*shape), rel=1e-14)
    assert p["area"].value == pytest.approx(split_quasi_sech_area(p["amplitude"].value, *shape), rel=1e-14)
    assert p["height"].value == p["amplitude"].value


def eels_low_loss():
    """The low-loss EELS spectrum that exspy ships, read by the example that fits it: energy loss in eV, counts."""
    pytest.importorskip("lmfit")
    if importlib.util.find_spec("exspy") is None:
        pytest.skip("exspy is not installed")
    return runpy.run_path(str(EXAMPLES / "fit_eels_plasmon.py"))["load_low_loss"]()


def test_split_model_fits_the_asymmetric_plasmon_peak_of_a_real_eels_spectrum(lmfit):
    from morvane.pellix.ostrel.peaks_lmfit import QuasiSechModel, SplitQuasiSechModel

    # The bulk plasmon near 32 eV rises steeply and falls slowly: a linear
    # background under it, counts weighted by their Poisson errors.
    energy, counts = eels_low_loss()
    inside = (energy > 20.0) & (energy < 50.0)
    x, y = energy[inside], counts[inside]

    def fit(shape):
        peak, background = shape(), lmfit.models.LinearModel()
        parameters = background.make_params(intercept=y[-1], slope=0.0)
        parameters.update(peak.guess(y - y[-1], x=x))
        result = (peak + background).fit(y, parameters, x=x, weights=1.0 / np.sqrt(y))
        assert result.success
        return result

    split = fit(SplitQuasiSechModel)
    p = split.params
    # The right side is about twice as wide as the left, far beyond the errors.
    assert p["width"].value - p["width_r"].value > 4 * math.hypot(p["width"].stderr, p["width_r"].stderr)
    half_left = quasi_sech_fwhm(p["width"].value, p["steepness"].value) / 2
    half_right = quasi_sech_fwhm(p["width_r"].value, p["steepness_r"].value) / 2
    assert half_right > 1.4 * half_left
    # At the noise: a reduced chi-square near 1, where symmetric peaks leave
    # the asymmetry in the residuals.
    assert split.redchi < 1.3
    assert split.redchi < 0.6 * fit(QuasiSechModel).redchi
    assert split.redchi < 0.85 * fit(lmfit.models.SplitLorentzianModel).redchi
    assert abs(p["center"].value - x[np.argmax(y)]) < 1.0
