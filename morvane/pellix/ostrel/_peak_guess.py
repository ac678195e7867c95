"""Start values for a fit of one quasi-secant peak, read off the data with NumPy alone.

The lmfit models' guess() and other fitting front ends share `estimate_peak`;
it needs no fitting library.
"""

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from ._checks import real_array
from .peaks import ARCCOSH_2, RealArrayLike, quasi_sech_width

__all__ = ["estimate_peak"]

# Where sech(t) is a quarter: the width there, against the half width, tells
# the steepness (the ratio is (arccosh(4) / arccosh(2)) ** (1 / steepness)).
_ARCCOSH_4 = math.acosh(4.0)
# The steepness guesses stay within a range where the fit starts sensibly
# even from noisy data, and where the curve is a peak.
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


def _steepness_of(half: float, quarter: float) -> float:
    """The steepness whose widths at half and at a quarter of the height are `half` and `quarter`."""
    if half > 0.0 and quarter > half:
        steepness = math.log(_ARCCOSH_4 / ARCCOSH_2) / math.log(quarter / half)
        return min(max(steepness, _STEEPNESS_GUESSES[0]), _STEEPNESS_GUESSES[1])
    return 1.0


def _present_values(name: str, values: Any) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.bool_]]:
    """`values` flattened to float64, and where they are not masked; a TypeError naming `name` for no numbers."""
    if values is None:
        raise TypeError(f"{name} must hold real numbers, not NoneType")
    present = ~np.ma.getmaskarray(values).ravel()
    return real_array(name, np.ma.getdata(values)).ravel(), present


class _Peak:
    """One peak read off the data: its top, its rise and its level crossings."""

    def __init__(self, data: RealArrayLike, x: RealArrayLike | None, negative: bool) -> None:
        # data first: with neither given, it is data that a caller forgot.
        values, present = _present_values("data", data)
        if x is None:
            raise TypeError(f"x must hold the positions of the {values.size} values of data, not None")
        positions, present_x = _present_values("x", x)
        if positions.size != values.size:
            raise ValueError(f"x has {positions.size} values but data has {values.size}: they must go together")
        # NaN and inf are gaps in a measurement (or masked points), not a peak.
        present &= present_x & np.isfinite(values) & np.isfinite(positions)
        if not present.any():
            raise ValueError("guess() needs at least one finite value of data at a finite x")
        positions, values = positions[present], values[present]
        order = np.argsort(positions, kind="stable")
        self.positions, self.values = positions[order], values[order]
        if negative:
            self.values = -self.values
        self.top = int(np.argmax(self.values))
        self.base = float(self.values.min())
        self.rise = float(self.values[self.top]) - self.base
        self.half = self.crossings(2.0)
        self.quarter = self.crossings(4.0)
        # A peak one sample wide: the sample spacing is its width.
        self.spacing = float(np.ptp(self.positions)) / max(self.positions.size - 1, 1) or 1.0

    def crossings(self, fraction: float) -> tuple[float, float]:
        return _level_crossings(self.positions, self.values, self.top, self.base + self.rise / fraction)

    def symmetric(self) -> tuple[float, float, float]:
        """The centre, fwhm and steepness of a symmetric peak."""
        half = self.half[1] - self.half[0]
        steepness = _steepness_of(half, self.quarter[1] - self.quarter[0])
        if half > 0.0:
            # The middle of the run above half the rise: the top of a noisy
            # flat peak may lie anywhere on it.
            return (self.half[0] + self.half[1]) / 2, half, steepness
        return float(self.positions[self.top]), self.spacing, steepness

    def split(self) -> dict[str, float]:
        """The centre and each side's width and steepness of an asymmetric peak."""
        # The middle of the run above 90 % of the rise: near the top, and
        # not as noisy as the highest sample on a flat top.
        top_start, top_end = self.crossings(1.0 / 0.9)
        center = (top_start + top_end) / 2
        sides: list[tuple[float, float]] = []
        for half, quarter in (
            (center - self.half[0], center - self.quarter[0]),
            (self.half[1] - center, self.quarter[1] - center),
        ):
            if half > 0.0:
                steepness = _steepness_of(half, quarter)
                sides.append((quasi_sech_width(2.0 * half, steepness), steepness))
            else:
                sides.append((quasi_sech_width(self.spacing, 1.0), 1.0))
        (width, steepness), (width_r, steepness_r) = sides
        return {
            "center": center,
            "width": width,
            "steepness": steepness,
            "width_r": width_r,
            "steepness_r": steepness_r,
        }


def estimate_peak(
    data: RealArrayLike, x: RealArrayLike | None, *, split: bool = False, by_fwhm: bool = False, negative: bool = False
) -> dict[str, float]:
    """Start values for one peak in `data` over `x`, its largest (smallest if `negative`), by unprefixed name.

    The amplitude is the peak's rise over the data's lowest value. For a
    symmetric peak the center is the middle of its run above half that rise,
    and the steepness and the width (or with `by_fwhm` the fwhm) those whose
    widths at half and at a quarter of the rise match the data's. For a
    `split` peak the center is the middle of the run above 90 % of the rise,
    and each side's width and steepness those whose distances from the top at
    half and at a quarter of the rise match the data's on that side.

    NaN and infinite values of `data` or `x`, and masked ones, are left out.
    None, text or complex numbers in `data` or `x` raise a TypeError naming
    it; `x` must have as many values as `data` and at least one finite pair
    must remain (ValueError otherwise).
    """
    if split and by_fwhm:
        raise ValueError("the split peak has no fwhm parameter: split and by_fwhm cannot both be true")
    peak = _Peak(data, x, negative)
    amplitude = -peak.rise if negative else peak.rise
    if split:
        return {"amplitude": amplitude, **peak.split()}
    center, fwhm, steepness = peak.symmetric()
    if by_fwhm:
        return {"amplitude": amplitude, "center": center, "fwhm": fwhm, "steepness": steepness}
    return {
        "amplitude": amplitude,
        "center": center,
        "width": quasi_sech_width(fwhm, steepness),
        "steepness": steepness,
    }
