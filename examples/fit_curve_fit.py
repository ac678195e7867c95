"""Fitting a noisy peak with scipy.optimize.curve_fit.

curve_fit calls the model as f(xdata, *parameters), which is exactly
quasi_sech_cy(x, peak_width, peak_steepness): the function is passed as it is.
The parameters arrive as NumPy float64 scalars, which the module converts
like Python floats.
"""

import numpy as np
from scipy.optimize import curve_fit

from morvane.pellix.ostrel.quasi_sech_cy import quasi_sech_cy

TRUE_PARAMETERS = (0.8, 2.5)  # peak_width, peak_steepness


def noisy_peak(seed=2026, noise=0.01):
    x = np.linspace(0.0, 4.0, 201)
    y = quasi_sech_cy(x, *TRUE_PARAMETERS) + np.random.default_rng(seed).normal(0.0, noise, x.size)
    return x, y


def fit(x, y):
    """(peak_width, peak_steepness) and their standard errors."""
    values, covariance = curve_fit(quasi_sech_cy, x, y, p0=(1.0, 2.0))
    return values, np.sqrt(np.diag(covariance))


if __name__ == "__main__":
    x, y = noisy_peak()
    values, errors = fit(x, y)
    for name, value, error, true_value in zip(
        ("peak_width", "peak_steepness"), values, errors, TRUE_PARAMETERS, strict=True
    ):
        print(f"{name}: {value:.4f} +/- {error:.4f} (true {true_value})")
