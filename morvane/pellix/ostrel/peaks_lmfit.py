"""The quasi hyperbolic secant peak as an lmfit model.

`QuasiSechModel` is built like lmfit's own peak models: `x` is the
independent variable, `amplitude`, `center`, `width` and `steepness` the
parameters (with `prefix` in front of each), `fwhm` and `height` derived
parameters, `guess(data, x)` estimates start values from the data, and
models add up with `+`:

    model = QuasiSechModel(prefix="p1_") + QuasiSechModel(prefix="p2_") + lmfit.models.LinearModel()

This module needs lmfit; `morvane.pellix.ostrel.peaks` does not.
"""

import importlib.util
import math
from typing import Any

import numpy as np
import numpy.typing as npt

if importlib.util.find_spec("lmfit") is None:
    raise ModuleNotFoundError(
        "morvane.pellix.ostrel.peaks_lmfit needs lmfit (pip install lmfit); "
        "the peak function itself is in morvane.pellix.ostrel.peaks",
        name="lmfit",
    )

# lmfit ships no type information (and may be missing where a checker runs).
import lmfit  # type: ignore[import-untyped, import-not-found, unused-ignore]
from lmfit.models import update_param_vals  # type: ignore[import-untyped, import-not-found, unused-ignore]

from .peaks import ARCCOSH_2, quasi_sech_peak

__all__ = ["QuasiSechModel"]

# Where sech(t) is a quarter: the width there, against the half width, tells
# the steepness (the ratio is (arccosh(4) / arccosh(2)) ** (1 / steepness)).
_ARCCOSH_4 = math.acosh(4.0)
# The steepness guesses stay within a range where the fit starts sensibly
# even from noisy data.
_STEEPNESS_GUESSES = (0.5, 8.0)


def _level_crossings(
    x: npt.NDArray[np.float64], y: npt.NDArray[np.float64], top: int, level: float
) -> tuple[float, float]:
    """Where the run of `y` >= `level` around index `top` begins and ends, interpolated."""
    left = top
    while left > 0 and y[left - 1] >= level:
        left -= 1
    right = top
    while right < y.size - 1 and y[right + 1] >= level:
        right += 1

    def crossing(inside: int, outside: int) -> float:
        if outside < 0 or outside >= y.size:
            return float(x[inside])
        fraction = (y[inside] - level) / (y[inside] - y[outside])
        return float(x[inside] + fraction * (x[outside] - x[inside]))

    return crossing(left, left - 1), crossing(right, right + 1)


class QuasiSechModel(lmfit.Model):  # type: ignore[misc, unused-ignore]
    r"""A model of the quasi hyperbolic secant peak.

    f(x; A, c, w, s) = A * sech(|(x - c) * w| ** s)

    with `amplitude` A (the peak's height), `center` c, `width` w (an inverse
    length: a larger w, a narrower peak) and `steepness` s (1 for a plain
    secant, larger for a flatter top and steeper sides). `width` and
    `steepness` are bounded below by 0. Derived parameters: `fwhm`,
    2 * arccosh(2) ** (1 / s) / w, and `height`, equal to A.
    """

    def __init__(
        self, independent_vars: list[str] | None = None, prefix: str = "", nan_policy: str = "raise", **kwargs: Any
    ) -> None:
        kwargs.update(
            {"prefix": prefix, "nan_policy": nan_policy, "independent_vars": independent_vars or ["x"]},
        )
        super().__init__(quasi_sech_peak, **kwargs)
        self._set_paramhints_prefix()

    def _set_paramhints_prefix(self) -> None:
        self.set_param_hint("width", min=0.0)
        self.set_param_hint("steepness", min=0.0)
        self.set_param_hint("fwhm", expr=f"2*{ARCCOSH_2!r}**(1/{self.prefix}steepness)/{self.prefix}width")
        self.set_param_hint("height", expr=f"{self.prefix}amplitude")

    def guess(self, data: npt.ArrayLike, x: npt.ArrayLike, negative: bool = False, **kwargs: float) -> lmfit.Parameters:
        """Start values from one peak in `data` over `x`, its largest (smallest if `negative`).

        The amplitude is the peak's rise over the data's lowest value, the
        center the middle of its run above half that rise, the width and the
        steepness those whose widths at half and at a quarter of the rise
        match the data's.
        Keyword arguments set parameter values afterwards, by name.
        """
        positions = np.asarray(x, dtype=np.float64).ravel()
        values = np.asarray(data, dtype=np.float64).ravel()
        order = np.argsort(positions, kind="stable")
        positions, values = positions[order], values[order]
        if negative:
            values = -values
        top = int(np.argmax(values))
        base = float(values.min())
        rise = float(values[top]) - base
        half_start, half_end = _level_crossings(positions, values, top, base + rise / 2)
        quarter_start, quarter_end = _level_crossings(positions, values, top, base + rise / 4)
        half, quarter = half_end - half_start, quarter_end - quarter_start
        if half > 0.0 and quarter > half:
            steepness = math.log(_ARCCOSH_4 / ARCCOSH_2) / math.log(quarter / half)
            steepness = min(max(steepness, _STEEPNESS_GUESSES[0]), _STEEPNESS_GUESSES[1])
        else:
            steepness = 1.0
        if half > 0.0:
            # The middle of the run above half the rise: the top of a noisy
            # flat peak may lie anywhere on it.
            center = (half_start + half_end) / 2
        else:
            # A peak one sample wide: the sample spacing is its width.
            center = float(positions[top])
            half = float(np.ptp(positions)) / max(positions.size - 1, 1) or 1.0
        parameters = self.make_params(
            amplitude=-rise if negative else rise,
            center=center,
            width=2.0 * ARCCOSH_2 ** (1.0 / steepness) / half,
            steepness=steepness,
        )
        return update_param_vals(parameters, self.prefix, **kwargs)

    __init__.__doc__ = lmfit.models.COMMON_INIT_DOC
    guess.__doc__ = (guess.__doc__ or "") + lmfit.models.COMMON_GUESS_DOC
