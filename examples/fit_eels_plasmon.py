"""An asymmetric peak of a real spectrum: the plasmon of a low-loss EELS spectrum.

exspy ships, among its test data, a low-loss electron energy-loss spectrum
(`tests/components/lowloss_spectrum.msa`, EMSA text: 2048 channels of counts,
0.2 eV each). Its bulk plasmon, near 32 eV, rises steeply and falls slowly.
SplitQuasiSechModel, with a width and a steepness of its own on each side of
the centre, on a linear background, fits it to the counts' Poisson noise;
the symmetric QuasiSechModel and lmfit's SplitLorentzianModel leave more in
the residuals. The file is read by the package's EMSA reader, without
importing exspy (or hyperspy).
"""

import lmfit
import numpy as np

from morvane.pellix.ostrel import _spectra
from morvane.pellix.ostrel.peaks_lmfit import QuasiSechModel, SplitQuasiSechModel

WINDOW = (20.0, 50.0)  # eV, the plasmon and its flanks


def load_low_loss():
    """Energy loss (eV) and counts of exspy's low-loss spectrum."""
    return _spectra.read_emsa(_spectra.exspy_data("tests/components/lowloss_spectrum.msa"))


def fit(shape, x, y):
    """`shape` on a linear background, guessed above a level at the window's end, Poisson weights."""
    peak, background = shape(), lmfit.models.LinearModel()
    parameters = background.make_params(intercept=y[-1], slope=0.0)
    parameters.update(peak.guess(y - y[-1], x=x))
    return (peak + background).fit(y, parameters, x=x, weights=1.0 / np.sqrt(y))


if __name__ == "__main__":
    energy, counts = load_low_loss()
    inside = (energy > WINDOW[0]) & (energy < WINDOW[1])
    x, y = energy[inside], counts[inside]
    for shape in (SplitQuasiSechModel, QuasiSechModel, lmfit.models.SplitLorentzianModel):
        result = fit(shape, x, y)
        # lmfit's shapes are normalised: their amplitude is the area. Each
        # shape's area is its own (the tails differ): compare within a model.
        area = result.params["area" if "area" in result.params else "amplitude"]
        print(f"{shape.__name__}: reduced chi-square {result.redchi:.2f}, area {area.value:.3g} +/- {area.stderr:.2g}")
    p = fit(SplitQuasiSechModel, x, y).params
    for name in ("center", "width", "steepness", "width_r", "steepness_r", "fwhm", "height", "area"):
        print(f"{name}: {p[name].value:.4g} +/- {p[name].stderr:.2g}")
