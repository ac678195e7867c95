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
integral over the real line. An lmfit model of the peak is in
`morvane.pellix.ostrel.peaks_lmfit` (it needs lmfit installed).
"""

import math
from typing import overload

import numpy as np
import numpy.typing as npt

from .quasi_sech_cy import sech_cy_0

__all__ = ["ARCCOSH_2", "quasi_sech_area", "quasi_sech_fwhm", "quasi_sech_height", "quasi_sech_peak"]

#: arccosh(2) = log(2 + sqrt(3)): sech(t) = 1/2 at |t| = arccosh(2).
ARCCOSH_2 = math.acosh(2.0)

# Terms of the accelerated alternating series for the Dirichlet beta function;
# its error bound, 2 / 5.83 ** 28 ~ 7e-22, is far below one ulp of beta >= 1/2.
_BETA_TERMS = 28


def _real(name: str, value: float) -> float:
    # float() would also read a string that spells a number: refuse text, as
    # the extension does for its own parameters.
    if isinstance(value, str | bytes | bytearray):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return float(value)


def _shape_parameters(width: float, steepness: float) -> tuple[float, float]:
    """`width` and `steepness` as floats, refused unless they describe a peak."""
    width, steepness = _real("width", width), _real("steepness", steepness)
    # Written so that NaN fails too. A zero width or steepness flattens the peak
    # into a constant, a negative steepness turns it into a dip of the tails:
    # neither has a centre, a half width or an area to report.
    if not 0.0 < width < math.inf:
        raise ValueError(f"width must be positive and finite, got {width!r}")
    if not steepness > 0.0:
        raise ValueError(f"steepness must be positive, got {steepness!r}")
    return width, steepness


# A number gives a NumPy float, as NumPy's own functions do; it is an array-like
# too, hence the overlap, resolved by order.
@overload
def quasi_sech_peak(  # type: ignore[overload-overlap]
    x: float | np.floating, amplitude: float = ..., center: float = ..., width: float = ..., steepness: float = ...
) -> np.float64: ...
@overload
def quasi_sech_peak(
    x: npt.ArrayLike, amplitude: float = ..., center: float = ..., width: float = ..., steepness: float = ...
) -> npt.NDArray[np.float64]: ...
def quasi_sech_peak(
    x: npt.ArrayLike, amplitude: float = 1.0, center: float = 0.0, width: float = 1.0, steepness: float = 1.0
) -> np.float64 | npt.NDArray[np.float64]:
    """amplitude * sech(|(x - center) * width| ** steepness), element by element.

    `x` is anything that NumPy converts to a float64 array (an array of any
    shape, a list, a pandas Series, a number); the result is a new float64
    array of the same shape, or a NumPy float64 for a scalar `x`.

    `width` must be positive and finite and `steepness` positive (ValueError
    otherwise); `amplitude` and `center` are any real numbers. The peak is
    `amplitude` at `center`, and 0.0 without a warning where the power
    exceeds 709.78 and exp overflows; a NaN in `x` gives NaN there.
    """
    amplitude, center = _real("amplitude", amplitude), _real("center", center)
    width, steepness = _shape_parameters(width, steepness)
    values = np.asarray(x, dtype=np.float64)
    # One working array, C-contiguous so that its flat view feeds the element
    # loop without a copy (and an array even for a scalar). Far tails overflow
    # to inf and then give 0.0, as they should: no error worth a warning.
    distance = np.empty(values.shape, dtype=np.float64)
    with np.errstate(over="ignore"):
        np.subtract(values, center, out=distance)
        np.abs(distance, out=distance)
        distance *= width
        np.power(distance, steepness, out=distance)
    peak = sech_cy_0(distance.reshape(-1))
    peak *= amplitude
    if values.ndim == 0 and not isinstance(x, np.ndarray):
        return np.float64(peak[0])
    return peak.reshape(values.shape)


def quasi_sech_height(amplitude: float, width: float, steepness: float) -> float:
    """The peak's extreme value, at `center`: `amplitude` for every peak shape.

    Unlike an area-normalised line shape, the height does not depend on the
    width or the steepness; they are checked as `quasi_sech_peak` checks them.
    """
    _shape_parameters(width, steepness)
    return _real("amplitude", amplitude)


def quasi_sech_fwhm(width: float, steepness: float) -> float:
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
    terms = []
    for k in range(n):
        c = b - c
        terms.append(c * (2 * k + 1) ** -s)
        b = (k + n) * (k - n) * b / ((k + 0.5) * (k + 1))
    return math.fsum(terms) / d


def quasi_sech_area(amplitude: float, width: float, steepness: float) -> float:
    """The integral of the peak over all x, in closed form.

    With a = 1 / steepness, the integral of sech(t ** steepness) over t > 0
    is 2 * Gamma(1 + a) * beta(a), beta being Dirichlet's beta function, so
    the area is 4 * amplitude * Gamma(1 + a) * beta(a) / width: amplitude *
    pi / width for steepness 1 (beta(1) = pi / 4), 2 * amplitude / width for a
    box. It grows without bound as the steepness falls towards 0 (the tails
    decay ever more slowly), and is inf once it exceeds the float range.
    """
    width, steepness = _shape_parameters(width, steepness)
    amplitude = _real("amplitude", amplitude)
    if amplitude == 0.0:
        return 0.0
    a = 1.0 / steepness
    try:
        scale = math.gamma(1.0 + a)
    except OverflowError:
        return math.copysign(math.inf, amplitude)
    return 4.0 * amplitude * scale * _dirichlet_beta(a) / width
