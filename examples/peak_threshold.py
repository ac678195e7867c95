"""Where the quasi-secant curve stops being a peak: the share of its area within 5 fwhm of its centre.

The share depends on the steepness alone (the width only scales x). It is
the integral of sech(t ** s) over 0 < t < 10 * arccosh(2) ** (1 / s), ten
half widths, divided by the integral over t > 0, 2 * Gamma(1 + 1/s) *
beta(1/s). MIN_PEAK_STEEPNESS is where it is 90 %; this script prints the
share at a few steepnesses and finds that root again, with mpmath.
"""

import mpmath

from morvane.pellix.ostrel.peaks import MIN_PEAK_STEEPNESS


def share_within_five_fwhm(steepness: float) -> mpmath.mpf:
    s = mpmath.mpf(steepness)
    a = 1 / s
    half_width = mpmath.acosh(2) ** a
    # With u = t ** s the integrand a * u ** (a - 1) * sech(u) is smooth away from 0.
    inside = mpmath.quad(lambda u: a * u ** (a - 1) * mpmath.sech(u), [0, 1, (10 * half_width) ** s])
    total = 2 * mpmath.gamma(1 + a) * mpmath.dirichlet(a, [0, 1, 0, -1])
    return inside / total


if __name__ == "__main__":
    mpmath.mp.dps = 30
    print("| steepness | share of the area within 5 fwhm |")
    print("|---:|---:|")
    for steepness in (0.3, 0.4, 0.45, 0.5, 0.6, 0.8, 1.0, 2.0):
        print(f"| {steepness} | {float(share_within_five_fwhm(steepness)):.4%} |")
    root = mpmath.findroot(lambda s: share_within_five_fwhm(s) - mpmath.mpf("0.9"), 0.5)
    print(f"90 % at steepness {float(root):.6f}; MIN_PEAK_STEEPNESS = {MIN_PEAK_STEEPNESS:.6f}")
