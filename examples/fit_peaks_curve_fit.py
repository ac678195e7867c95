"""A spectrum of three peaks on a sloping baseline, fitted with scipy's curve_fit.

curve_fit takes one function of x and a flat list of parameters: here the
baseline's two and four for each peak. Bounds keep each width and steepness
positive (curve_fit then uses its trust-region method, which stays inside
them), since quasi_sech_peak refuses others: they describe no peak.
"""

import numpy as np
from scipy.optimize import curve_fit

from morvane.pellix.ostrel.peaks import quasi_sech_fwhm, quasi_sech_peak

# (amplitude, center, width, steepness) of each peak, and intercept, slope.
TRUE_PEAKS = [(5.0, 30.0, 0.3, 1.7), (3.0, 60.0, 0.15, 2.6), (2.0, 78.0, 0.5, 0.9)]
TRUE_BASELINE = (1.0, 0.02)
NAMES = ("amplitude", "center", "width", "steepness")


def spectrum(x, intercept, slope, *peaks):
    """The baseline plus one quasi_sech_peak per four values of `peaks`."""
    y = intercept + slope * np.asarray(x, dtype=np.float64)
    for start in range(0, len(peaks), 4):
        y = y + quasi_sech_peak(x, *peaks[start : start + 4])
    return y


def noisy_spectrum(seed=2026, noise=0.05):
    x = np.linspace(0.0, 100.0, 801)
    y = spectrum(x, *TRUE_BASELINE, *np.ravel(TRUE_PEAKS))
    return x, y + np.random.default_rng(seed).normal(0.0, noise, x.size)


def fit(x, y, start):
    """The fitted parameters and their standard errors, from `start` (baseline, then peaks)."""
    lower = [-np.inf, -np.inf] + [-np.inf, -np.inf, 0.0, 0.0] * ((len(start) - 2) // 4)
    values, covariance = curve_fit(spectrum, x, y, p0=start, bounds=(lower, np.inf))
    return values, np.sqrt(np.diag(covariance))


if __name__ == "__main__":
    x, y = noisy_spectrum()
    # Start values as one reads them off a plot: each peak's top and rough
    # half width at half maximum (width ~ 1.3 / that for steepness 1).
    start = [1.0, 0.0, 5.0, 31.0, 1.3 / 4.0, 1.0, 3.0, 59.0, 1.3 / 8.0, 1.0, 2.0, 78.0, 1.3 / 3.0, 1.0]
    values, errors = fit(x, y, start)
    print(f"intercept: {values[0]:.4f} +/- {errors[0]:.4f} (true {TRUE_BASELINE[0]})")
    print(f"slope: {values[1]:.5f} +/- {errors[1]:.5f} (true {TRUE_BASELINE[1]})")
    for index, true_values in enumerate(TRUE_PEAKS):
        fitted = values[2 + 4 * index : 6 + 4 * index]
        fitted_errors = errors[2 + 4 * index : 6 + 4 * index]
        for name, value, error, true_value in zip(NAMES, fitted, fitted_errors, true_values, strict=True):
            print(f"peak {index + 1} {name}: {value:.4f} +/- {error:.4f} (true {true_value})")
        fwhm = quasi_sech_fwhm(fitted[2], fitted[3])
        print(f"peak {index + 1} fwhm: {fwhm:.4f} (true {quasi_sech_fwhm(*true_values[2:]):.4f})")
