"""Fitting a noisy peak with lmfit, the model made from the function alone.

lmfit reads the signature of quasi_sech_cy: its first parameter, x, becomes
the independent variable, and peak_width and peak_steepness become the fit
parameters. Nothing else needs declaring.

The data lie on x >= 0: for a negative x * peak_width, a non-integral
peak_steepness gives NaN, so a two-sided peak is fitted on |x - centre|.
A peak with a centre, a height and a baseline is what the package's lmfit
models fit: examples/fit_raman_spectrum.py fits them to a real spectrum.
"""

import lmfit
import numpy as np

from morvane.pellix.ostrel.quasi_sech_cy import quasi_sech_cy

TRUE_PARAMETERS = {"peak_width": 0.8, "peak_steepness": 2.5}


def noisy_peak(seed=2026, noise=0.01):
    x = np.linspace(0.0, 4.0, 201)
    y = quasi_sech_cy(x, **TRUE_PARAMETERS) + np.random.default_rng(seed).normal(0.0, noise, x.size)
    return x, y


def fit(x, y):
    model = lmfit.Model(quasi_sech_cy)
    return model.fit(y, x=x, peak_width=1.0, peak_steepness=2.0)


if __name__ == "__main__":
    x, y = noisy_peak()
    result = fit(x, y)
    print(result.fit_report(show_correl=False))
    for name, true_value in TRUE_PARAMETERS.items():
        parameter = result.params[name]
        print(f"{name}: {parameter.value:.4f} +/- {parameter.stderr:.4f} (true {true_value})")
