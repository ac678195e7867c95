"""A two-sided quasi hyperbolic secant peak for fitting spectra.

    quasi_sech_peak(x, amplitude, center, width, steepness)
        = amplitude * sech(|(x - center) * width| ** steepness)

The peak is symmetric about `center`, where it equals `amplitude`; `width`
scales the distance from the centre (a larger width, a narrower peak) and
`steepness` shapes it: 1 is the plain secant, larger values give a flatter
top and steeper sides, tending to a box of half-width 1 / width.

The power is taken of the distance |x - center|, never of a signed number,
so a non-integral steepness gives no NaN left of the centre, and the secant
is the extension's element loop, which gives 0.0 silently where exp
overflows: fitters see finite values and the output stays free of warnings.

The derived quantities `quasi_sech_height`, `quasi_sech_fwhm` and
`quasi_sech_area` are the peak's maximum, full width at half maximum and
integral over the real line; `quasi_sech_width` is the width of a given fwhm.

Two more forms share the secant: `quasi_sech_fwhm_peak`, the same peak with
its fwhm for a parameter in place of the inverse length `width`, and
`split_quasi_sech_peak`, an asymmetric peak with a width and a steepness of
its own on each side of the centre (`split_quasi_sech_fwhm` and
`split_quasi_sech_area` its derived quantities).

A fitted curve is a peak only while most of its area lies near its centre:
`MIN_PEAK_STEEPNESS` is the steepness below which it stops being one, and
`warn_if_not_a_peak` warns with a `NotAPeakWarning` for fitted values that
describe no peak.

lmfit models of the three forms are in `morvane.pellix.ostrel.peaks_lmfit`
(it needs lmfit installed).
"""

import math
import sys
import warnings
from collections.abc import Callable, Mapping
from types import MappingProxyType
from typing import Any, Protocol, overload

import numpy as np
import numpy.typing as npt

from ._checks import real_array, real_dtype, real_number
from .quasi_sech_cy import sech_cy_0

__all__ = [
    "ARCCOSH_2",
    "MIN_PEAK_STEEPNESS",
    "NotAPeakWarning",
    "Real",
    "RealArrayLike",
    "quasi_sech_area",
    "quasi_sech_fwhm",
    "quasi_sech_fwhm_peak",
    "quasi_sech_height",
    "quasi_sech_peak",
    "quasi_sech_width",
    "split_quasi_sech_area",
    "split_quasi_sech_fwhm",
    "split_quasi_sech_peak",
    "warn_if_not_a_peak",
]

#: arccosh(2) = log(2 + sqrt(3)): sech(t) = 1/2 at |t| = arccosh(2).
ARCCOSH_2 = math.acosh(2.0)

#: What the parameters take: a Python number or a NumPy real scalar.
Real = float | np.floating[Any] | np.integer[Any]


class _RealArray(Protocol):
    """What NumPy makes an array of booleans, integers or floats of: an ndarray, a Series, a DataArray."""

    def __array__(self) -> np.ndarray[Any, np.dtype[np.bool_ | np.integer[Any] | np.floating[Any]]]: ...


class _Labelled(Protocol):
    """A pandas Series or an xarray DataArray: an array with labels, given back with them."""

    def __array__(self) -> np.ndarray[Any, np.dtype[np.bool_ | np.integer[Any] | np.floating[Any]]]: ...
    def to_numpy(self) -> Any: ...
    @property
    def name(self) -> Any: ...


_RealScalar = float | np.floating[Any] | np.integer[Any] | np.bool_

#: What `x` takes, to a type checker: a number, a NumPy real scalar, an array
#: (or Series, DataArray, ...) of booleans, integers or floats, a list or tuple
#: of numbers, or a list of lists. Not str, bytes or complex numbers, which the
#: functions refuse at run time; lists are named one by one, since a
#: Sequence[float] would take bytes (a sequence of ints).
RealArrayLike = (
    _RealScalar
    | _RealArray
    | list[float]
    | list[int]
    | list[_RealScalar]
    | tuple[_RealScalar, ...]
    | list[list[float]]
    | list[list[int]]
    | list[tuple[_RealScalar, ...]]
    | tuple[tuple[_RealScalar, ...], ...]
)

# Terms of the accelerated alternating series for the Dirichlet beta function;
# its error bound, 2 / 5.83 ** 28 ~ 7e-22, is far below one ulp of beta >= 1/2.
_BETA_TERMS = 28


def _finite(name: str, value: Real) -> float:
    value = real_number(name, value)
    # An infinite height or a centre at infinity draws no peak either (only
    # NaN and inf * 0 where the secant is 0), and NaN is a fit gone wrong.
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return value


def _length(name: str, value: Real) -> float:
    value = real_number(name, value)
    if not 0.0 < value < math.inf:
        raise ValueError(f"{name} must be positive and finite, got {value!r}")
    return value


def _steepness(name: str, value: Real) -> float:
    value = real_number(name, value)
    if not value > 0.0:
        raise ValueError(f"{name} must be positive, got {value!r}")
    return value


def _shape_parameters(width: Real, steepness: Real) -> tuple[float, float]:
    """`width` and `steepness` as floats, refused unless they describe a peak."""
    # Written so that NaN fails too. A zero width or steepness flattens the peak
    # into a constant, a negative steepness turns it into a dip of the tails:
    # neither has a centre, a half width or an area to report.
    return _length("width", width), _steepness("steepness", steepness)


def _positions(x: npt.ArrayLike) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.bool_] | None]:
    """`x` as float64 values, and its mask if it is a masked array."""
    mask = None
    if isinstance(x, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(x).copy()
        x = np.ma.getdata(x)
    return real_array("x", x), mask


def _secant(
    x: npt.ArrayLike,
    values: npt.NDArray[np.float64],
    mask: npt.NDArray[np.bool_] | None,
    power: npt.NDArray[np.float64],
    amplitude: float,
) -> np.float64 | npt.NDArray[np.float64]:
    """amplitude * sech(power), in the shape and kind of `x`; the product may underflow."""
    peak = sech_cy_0(power.reshape(-1))
    peak *= amplitude
    if mask is not None:
        masked: npt.NDArray[np.float64] = np.ma.MaskedArray(peak.reshape(values.shape), mask=mask)
        return masked
    if values.ndim == 0 and not isinstance(x, np.ndarray):
        number: np.float64 = np.float64(peak[0])
        return number
    return peak.reshape(values.shape)


def _distance(values: npt.NDArray[np.float64], center: float) -> npt.NDArray[np.float64]:
    # One working array, C-contiguous so that its flat view feeds the element
    # loop without a copy (and an array even for a scalar).
    distance = np.empty(values.shape, dtype=np.float64)
    np.subtract(values, center, out=distance)
    return distance


def _power(distance: npt.NDArray[np.float64], width: float, steepness: float) -> None:
    """|distance * width| ** steepness, in place: the one sequence of NumPy calls every peak side is made of.

    The exponent stays a scalar: NumPy takes its own loops for some scalar
    exponents (sqrt for 0.5), and another for an array of exponents, whose
    bits may differ by the CPU's vector extensions.
    """
    np.abs(distance, out=distance)
    distance *= width
    np.power(distance, steepness, out=distance)


def _sides(
    left: npt.NDArray[np.bool_], width: float, steepness: float, width_r: float, steepness_r: float
) -> list[tuple[slice | npt.NDArray[np.bool_], float, float]]:
    """The split peak's two sides, each with its width and steepness: slices where x is sorted, else masks."""
    # Sorted x, the usual spectrum, has each side in one run: raised in place
    # there, without a copy out and back (which doubles the time for 1e6 points).
    count = int(np.count_nonzero(left))
    if left[:count].all():
        return [(slice(0, count), width, steepness), (slice(count, None), width_r, steepness_r)]
    if left[left.size - count :].all():
        return [(slice(left.size - count, None), width, steepness), (slice(0, left.size - count), width_r, steepness_r)]
    return [(left, width, steepness), (~left, width_r, steepness_r)]


def _in_the_kind_of(x: Any, compute: Callable[[Any], Any]) -> Any:
    """compute(x), where a pandas Series, an xarray DataArray or a dask array gets its own kind back.

    A Series keeps its index and name, a DataArray its dimensions,
    coordinates and name (not its attributes, which describe x, not the
    peak), and a dask array stays lazy, one block at a time. Each library is
    looked for only among the modules already imported: x cannot be one of
    its objects otherwise.
    """
    if type(x) is np.ndarray:
        return compute(x)
    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(x, pandas.Series):
        return pandas.Series(compute(x.to_numpy()), index=x.index, name=x.name)
    xarray = sys.modules.get("xarray")
    if xarray is not None and isinstance(x, xarray.DataArray):
        # Its data, not its values: a DataArray of a dask array stays lazy.
        return xarray.DataArray(_in_the_kind_of(x.data, compute), coords=x.coords, dims=x.dims, name=x.name)
    dask_array = sys.modules.get("dask.array")
    if dask_array is not None and isinstance(x, dask_array.Array):
        # Refused now where the dtype tells; an object array's items only
        # when its blocks are computed.
        real_dtype("x", x.dtype)
        return x.map_blocks(compute, dtype=np.float64, meta=np.empty((0,) * x.ndim, dtype=np.float64))
    return compute(x)


# A number gives a NumPy float, as NumPy's own functions do, and a Series or a
# DataArray its own kind; both are array-likes too, hence the overlaps,
# resolved by order. The implementations return what the overloads say.
@overload
def quasi_sech_peak(  # type: ignore[overload-overlap]
    x: Real, amplitude: Real = ..., center: Real = ..., width: Real = ..., steepness: Real = ...
) -> np.float64: ...
@overload
def quasi_sech_peak[LabelledT: _Labelled](  # type: ignore[overload-overlap]
    x: LabelledT, amplitude: Real = ..., center: Real = ..., width: Real = ..., steepness: Real = ...
) -> LabelledT: ...
@overload
def quasi_sech_peak(
    x: RealArrayLike, amplitude: Real = ..., center: Real = ..., width: Real = ..., steepness: Real = ...
) -> npt.NDArray[np.float64]: ...
def quasi_sech_peak(
    x: RealArrayLike, amplitude: Real = 1.0, center: Real = 0.0, width: Real = 1.0, steepness: Real = 1.0
) -> Any:
    """amplitude * sech(|(x - center) * width| ** steepness), element by element.

    `x` is anything that NumPy converts to a float64 array of real numbers (an
    array of any shape, a list, a number); the result is a new float64 array
    of the same shape, a masked array with `x`'s mask for a masked `x`, or a
    NumPy float64 for a scalar `x`. A pandas Series gives a Series with its
    index and name, an xarray DataArray a DataArray with its dimensions,
    coordinates and name, a dask array a lazy dask array. None, text and
    complex numbers in `x` raise TypeError.

    The parameters are numbers, one peak's: an array for one raises a
    TypeError naming it. `width` must be positive and finite and `steepness`
    positive, `amplitude` and `center` finite (ValueError otherwise). The peak is `amplitude` at
    `center`, and 0.0 without a warning where the power exceeds 709.78 and exp
    overflows; a NaN in `x` gives NaN there.
    """
    amplitude, center = _finite("amplitude", amplitude), _finite("center", center)
    width, steepness = _shape_parameters(width, steepness)

    def compute(x: npt.ArrayLike) -> np.float64 | npt.NDArray[np.float64]:
        values, mask = _positions(x)
        # Far tails overflow to inf and then give 0.0, as they should, a large
        # steepness underflows near the top to a power of 0.0, where the secant is
        # 1.0 anyway, and a tiny amplitude times a tail underflows to 0.0: no
        # error worth a warning.
        with np.errstate(over="ignore", under="ignore"):
            distance = _distance(values, center)
            _power(distance, width, steepness)
            return _secant(x, values, mask, distance, amplitude)

    return _in_the_kind_of(x, compute)


@overload
def quasi_sech_fwhm_peak(  # type: ignore[overload-overlap]
    x: Real, amplitude: Real = ..., center: Real = ..., fwhm: Real = ..., steepness: Real = ...
) -> np.float64: ...
@overload
def quasi_sech_fwhm_peak[LabelledT: _Labelled](  # type: ignore[overload-overlap]
    x: LabelledT, amplitude: Real = ..., center: Real = ..., fwhm: Real = ..., steepness: Real = ...
) -> LabelledT: ...
@overload
def quasi_sech_fwhm_peak(
    x: RealArrayLike, amplitude: Real = ..., center: Real = ..., fwhm: Real = ..., steepness: Real = ...
) -> npt.NDArray[np.float64]: ...
def quasi_sech_fwhm_peak(
    x: RealArrayLike, amplitude: Real = 1.0, center: Real = 0.0, fwhm: Real = 1.0, steepness: Real = 1.0
) -> Any:
    """amplitude * sech(arccosh(2) * |2 * (x - center) / fwhm| ** steepness).

    The peak of `quasi_sech_peak` with its full width at half maximum `fwhm`
    (a length, positive and finite) for a parameter in place of the inverse
    length `width`: the same curve as quasi_sech_peak(x, amplitude, center,
    quasi_sech_width(fwhm, steepness), steepness), to rounding, with inputs
    and results as there.
    """
    amplitude, center = _finite("amplitude", amplitude), _finite("center", center)
    fwhm, steepness = _length("fwhm", fwhm), _steepness("steepness", steepness)

    def compute(x: npt.ArrayLike) -> np.float64 | npt.NDArray[np.float64]:
        values, mask = _positions(x)
        with np.errstate(over="ignore", under="ignore"):
            distance = _distance(values, center)
            np.abs(distance, out=distance)
            # Divided before doubled: 2 / fwhm overflows for the smallest fwhm.
            distance /= fwhm
            distance *= 2.0
            np.power(distance, steepness, out=distance)
            distance *= ARCCOSH_2
            return _secant(x, values, mask, distance, amplitude)

    return _in_the_kind_of(x, compute)


@overload
def split_quasi_sech_peak(  # type: ignore[overload-overlap]
    x: Real,
    amplitude: Real = ...,
    center: Real = ...,
    width: Real = ...,
    steepness: Real = ...,
    width_r: Real = ...,
    steepness_r: Real = ...,
) -> np.float64: ...
@overload
def split_quasi_sech_peak[LabelledT: _Labelled](  # type: ignore[overload-overlap]
    x: LabelledT,
    amplitude: Real = ...,
    center: Real = ...,
    width: Real = ...,
    steepness: Real = ...,
    width_r: Real = ...,
    steepness_r: Real = ...,
) -> LabelledT: ...
@overload
def split_quasi_sech_peak(
    x: RealArrayLike,
    amplitude: Real = ...,
    center: Real = ...,
    width: Real = ...,
    steepness: Real = ...,
    width_r: Real = ...,
    steepness_r: Real = ...,
) -> npt.NDArray[np.float64]: ...
def split_quasi_sech_peak(
    x: RealArrayLike,
    amplitude: Real = 1.0,
    center: Real = 0.0,
    width: Real = 1.0,
    steepness: Real = 1.0,
    width_r: Real = 1.0,
    steepness_r: Real = 1.0,
) -> Any:
    """An asymmetric peak: `width` and `steepness` left of `center`, `width_r` and `steepness_r` right of it.

    amplitude * sech(|(x - center) * width| ** steepness) for x < center and
    amplitude * sech(|(x - center) * width_r| ** steepness_r) for x >= center:
    the two halves meet at `center` with the value `amplitude` and a level
    top, whatever their shapes. Each width must be positive and finite, each
    steepness positive; inputs and results as for `quasi_sech_peak`.
    """
    amplitude, center = _finite("amplitude", amplitude), _finite("center", center)
    width, steepness = _shape_parameters(width, steepness)
    width_r, steepness_r = _length("width_r", width_r), _steepness("steepness_r", steepness_r)

    def compute(x: npt.ArrayLike) -> np.float64 | npt.NDArray[np.float64]:
        values, mask = _positions(x)
        with np.errstate(over="ignore", under="ignore"):
            distance = _distance(values, center)
            # Each side raised as quasi_sech_peak raises it, to its own scalar
            # steepness, so that either side is that peak to the bit; NaN goes
            # right, and stays NaN.
            flat = distance.reshape(-1)
            left = flat < 0.0
            for side, side_width, side_steepness in _sides(left, width, steepness, width_r, steepness_r):
                if isinstance(side, slice):
                    _power(flat[side], side_width, side_steepness)
                else:
                    part = flat[side]
                    _power(part, side_width, side_steepness)
                    flat[side] = part
            return _secant(x, values, mask, distance, amplitude)

    return _in_the_kind_of(x, compute)


def quasi_sech_height(amplitude: Real, width: Real, steepness: Real) -> float:
    """The peak's extreme value, at `center`: `amplitude` for every peak shape.

    Unlike an area-normalised line shape, the height does not depend on the
    width or the steepness; they are checked as `quasi_sech_peak` checks them.
    The split peak's height is its `amplitude` too.
    """
    _shape_parameters(width, steepness)
    return _finite("amplitude", amplitude)


def quasi_sech_fwhm(width: Real, steepness: Real) -> float:
    """The full width at half maximum, 2 * arccosh(2) ** (1 / steepness) / width.

    Half the height is reached where |(x - center) * width| ** steepness is
    arccosh(2). The width of a box (infinite steepness) is 2 / width; it is
    inf for a steepness so small that the width exceeds the float range.
    """
    width, steepness = _shape_parameters(width, steepness)
    try:
        return 2.0 * math.pow(ARCCOSH_2, 1.0 / steepness) / width
    except OverflowError:
        return math.inf


def quasi_sech_width(fwhm: Real, steepness: Real) -> float:
    """The `width` of the peak whose full width at half maximum is `fwhm`: 2 * arccosh(2) ** (1 / steepness) / fwhm.

    The inverse of `quasi_sech_fwhm` for the same steepness; inf for a
    steepness so small that the width exceeds the float range.
    """
    fwhm, steepness = _length("fwhm", fwhm), _steepness("steepness", steepness)
    try:
        return 2.0 * math.pow(ARCCOSH_2, 1.0 / steepness) / fwhm
    except OverflowError:
        return math.inf


def split_quasi_sech_fwhm(width: Real, steepness: Real, width_r: Real, steepness_r: Real) -> float:
    """The split peak's full width at half maximum: the two half widths added.

    That is (quasi_sech_fwhm(width, steepness) + quasi_sech_fwhm(width_r,
    steepness_r)) / 2, each side reaching half the height at its own
    distance from the centre.
    """
    _shape_parameters(width, steepness)
    width_r, steepness_r = _length("width_r", width_r), _steepness("steepness_r", steepness_r)
    return (quasi_sech_fwhm(width, steepness) + quasi_sech_fwhm(width_r, steepness_r)) / 2.0


def _dirichlet_beta(s: float) -> float:
    """beta(s) = sum over k >= 0 of (-1)**k / (2k + 1)**s, for s >= 0.

    By the Cohen-Rodriguez Villegas-Zagier acceleration: (2k + 1)**-s are the
    moments of a positive measure on [0, 1], for which the weighted sum below
    is within 2 / (3 + sqrt(8))**n of the series, converging or not (beta(0)
    is the Abel sum 1/2).
    """
    n = _BETA_TERMS
    d = (3.0 + math.sqrt(8.0)) ** n
    d = (d + 1.0 / d) / 2.0
    b, c = -1.0, -d
    terms: list[float] = []
    for k in range(n):
        c = b - c
        terms.append(c * (2 * k + 1) ** -s)
        b = (k + n) * (k - n) * b / ((k + 0.5) * (k + 1))
    return math.fsum(terms) / d


def quasi_sech_area(amplitude: Real, width: Real, steepness: Real) -> float:
    """The integral of the peak over all x, in closed form.

    With a = 1 / steepness, the integral of sech(t ** steepness) over t > 0
    is 2 * Gamma(1 + a) * beta(a), beta being Dirichlet's beta function, so
    the area is 4 * amplitude * Gamma(1 + a) * beta(a) / width: amplitude *
    pi / width for steepness 1 (beta(1) = pi / 4), 2 * amplitude / width for a
    box. It grows without bound as the steepness falls towards 0 (the tails
    decay ever more slowly), and is inf once it exceeds the float range.
    """
    width, steepness = _shape_parameters(width, steepness)
    amplitude = _finite("amplitude", amplitude)
    if amplitude == 0.0:
        return 0.0
    a = 1.0 / steepness
    try:
        scale = math.gamma(1.0 + a)
    except OverflowError:
        return math.copysign(math.inf, amplitude)
    return 4.0 * amplitude * scale * _dirichlet_beta(a) / width


def split_quasi_sech_area(amplitude: Real, width: Real, steepness: Real, width_r: Real, steepness_r: Real) -> float:
    """The split peak's integral over all x: half the symmetric area of each side's shape, added.

    That is (quasi_sech_area(amplitude, width, steepness) +
    quasi_sech_area(amplitude, width_r, steepness_r)) / 2.
    """
    _shape_parameters(width, steepness)
    width_r, steepness_r = _length("width_r", width_r), _steepness("steepness_r", steepness_r)
    return (quasi_sech_area(amplitude, width, steepness) + quasi_sech_area(amplitude, width_r, steepness_r)) / 2.0


# --- when a fitted curve is no peak ----------------------------------------------------------

#: The steepness below which the curve is no peak: there, just 90 % of its area
#: lies within 5 fwhm of its centre (either side of it for the split peak, each
#: with its own steepness and its own half width). The share falls steeply
#: below it (40 % at steepness 0.3) as the tails decay ever more slowly: the
#: curve then takes up the baseline and the neighbouring bands, a pedestal or
#: a step rather than a band, and its fwhm and area say nothing about one.
#: The root, to float precision, of share(s) = 0.9, with share(s) the integral
#: of sech(t ** s) over 0 < t < 10 * arccosh(2) ** (1 / s) divided by that over
#: t > 0 (2 * Gamma(1 + 1/s) * beta(1/s)).
MIN_PEAK_STEEPNESS = 0.4891243474289149

# The names that warn_if_not_a_peak looks at, and the other keys it ignores.
_STEEPNESSES = ("steepness", "steepness_r")
_NO_ERRORS: Mapping[str, float | None] = MappingProxyType({})


class NotAPeakWarning(UserWarning):
    """A fit ended on values that describe no peak: the text names the parameter and the reason."""


def _problems(values: Mapping[str, float], stderrs: Mapping[str, float | None], prefix: str) -> list[str]:
    problems: list[str] = []
    for name in _STEEPNESSES:
        if name in values:
            steepness = float(values[name])
            # Written so that NaN is caught too.
            if not steepness >= MIN_PEAK_STEEPNESS:
                problems.append(
                    f"{prefix}{name} = {steepness:.4g} is below {MIN_PEAK_STEEPNESS:.4g}, where less than 90 % of "
                    "the area lies within 5 fwhm of the centre: the curve is a pedestal or a step, not a peak"
                )
    for name in ("fwhm", "area"):
        if name in values and not math.isfinite(float(values[name])):
            problems.append(f"{prefix}{name} = {float(values[name])!r} is not finite: the curve is no peak")
    stderr = stderrs.get("area")
    if stderr is not None and math.isnan(float(stderr)):
        problems.append(f"{prefix}area has a NaN error bar: the fit cannot tell how large the peak is")
    return problems


def warn_if_not_a_peak(
    values: Mapping[str, float],
    stderrs: Mapping[str, float | None] = _NO_ERRORS,
    *,
    prefix: str = "",
    stacklevel: int = 2,
) -> bool:
    """Warn with a `NotAPeakWarning` for each reason why fitted `values` describe no peak; whether any warned.

    `values` and `stderrs` (the error bars, None where the fit gave none) are
    keyed by the unprefixed parameter names; "steepness", "steepness_r",
    "fwhm" and "area" are looked at, other keys ignored. A steepness below
    `MIN_PEAK_STEEPNESS` or NaN, an infinite or NaN fwhm or area, and a NaN
    error bar on the area each give one warning, whose text names the
    parameter with `prefix` in front, its value and the reason. `stacklevel`
    counts as for `warnings.warn` called in place of this function: 1 blames
    the line that calls it, 2 (the default) that line's caller.
    """
    problems = _problems(values, stderrs, prefix)
    for problem in problems:
        warnings.warn(problem, NotAPeakWarning, stacklevel=stacklevel + 1)
    return bool(problems)
