"""A spectrum of three peaks on a sloping baseline, fitted with lmfit.

Each peak is a QuasiSechModel with its own prefix; the models and lmfit's
LinearModel add up into one model of the spectrum. Start values come from
each model's guess() on a window around its peak, after a first straight
baseline through the spectrum's ends. The fit report lists the derived fwhm
and height of every peak beside its parameters.
"""

import lmfit
import numpy as np

from morvane.pellix.ostrel.peaks import quasi_sech_peak
from morvane.pellix.ostrel.peaks_lmfit import QuasiSechModel

# (amplitude, center, width, steepness) of each peak, and the baseline.
TRUE_PEAKS = {"p1_": (5.0, 30.0, 0.3, 1.7), "p2_": (3.0, 60.0, 0.15, 2.6), "p3_": (2.0, 78.0, 0.5, 0.9)}
TRUE_BASELINE = {"intercept": 1.0, "slope": 0.02}
WINDOWS = {"p1_": (15.0, 45.0), "p2_": (45.0, 70.0), "p3_": (70.0, 90.0)}


def noisy_spectrum(seed=2026, noise=0.05):
    x = np.linspace(0.0, 100.0, 801)
    y = TRUE_BASELINE["intercept"] + TRUE_BASELINE["slope"] * x
    for parameters in TRUE_PEAKS.values():
        y += quasi_sech_peak(x, *parameters)
    return x, y + np.random.default_rng(seed).normal(0.0, noise, x.size)


def fit(x, y):
    peaks = {prefix: QuasiSechModel(prefix=prefix) for prefix in TRUE_PEAKS}
    baseline = lmfit.models.LinearModel()
    model = baseline
    for peak in peaks.values():
        model = model + peak
    # A straight line through the ends, then each peak guessed above it.
    slope = (y[-1] - y[0]) / (x[-1] - x[0])
    parameters = baseline.make_params(intercept=y[0] - slope * x[0], slope=slope)
    above = y - (parameters["intercept"].value + slope * x)
    for prefix, peak in peaks.items():
        low, high = WINDOWS[prefix]
        inside = (x >= low) & (x <= high)
        parameters.update(peak.guess(above[inside], x=x[inside]))
    return model.fit(y, parameters, x=x)


if __name__ == "__main__":
    x, y = noisy_spectrum()
    result = fit(x, y)
    print(result.fit_report(show_correl=False))
    for prefix, true_values in TRUE_PEAKS.items():
        for name, true_value in zip(("amplitude", "center", "width", "steepness"), true_values, strict=True):
            parameter = result.params[prefix + name]
            print(f"{prefix}{name}: {parameter.value:.4f} +/- {parameter.stderr:.4f} (true {true_value})")
