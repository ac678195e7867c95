"""Two Raman bands of a real spectrum, fitted with lmfit, with their areas.

spectrapepper ships 196 Raman spectra (`load_spectras()` gives the shift axis
in 1/cm and the intensities). The first has two strong bands near 177 and
206 1/cm on a slowly changing background: two QuasiSechModel peaks on a
quadratic baseline fit them. Each band's area, the integrated intensity that
Raman analyses compare, is a derived parameter of the model, with its error
bar from the fit's covariance.
"""

import lmfit
import numpy as np
import spectrapepper

from morvane.pellix.ostrel.peaks_lmfit import QuasiSechModel

WINDOW = (155.0, 235.0)  # 1/cm, the two bands and their flanks
SPLIT = 192.0  # the dip between the bands


def load_window(index=0):
    shift, intensities = spectrapepper.load_spectras()
    shift, y = np.asarray(shift, dtype=np.float64), np.asarray(intensities[index], dtype=np.float64)
    inside = (shift > WINDOW[0]) & (shift < WINDOW[1])
    return shift[inside], y[inside]


def fit(x, y):
    low, high, baseline = QuasiSechModel(prefix="low_"), QuasiSechModel(prefix="high_"), lmfit.models.QuadraticModel()
    slope = (y[-1] - y[0]) / (x[-1] - x[0])
    parameters = baseline.make_params(a=0.0, b=slope, c=y[0] - slope * x[0])
    above = y - (y[0] + slope * (x - x[0]))
    parameters.update(low.guess(above[x < SPLIT], x=x[x < SPLIT]))
    parameters.update(high.guess(above[x >= SPLIT], x=x[x >= SPLIT]))
    return (baseline + low + high).fit(y, parameters, x=x)


if __name__ == "__main__":
    x, y = load_window()
    result = fit(x, y)
    p = result.params
    for band in ("low_", "high_"):
        area = p[band + "area"]
        print(
            f"band at {p[band + 'center'].value:.2f} 1/cm: height {p[band + 'height'].value:.3f}, "
            f"fwhm {p[band + 'fwhm'].value:.2f} 1/cm, steepness {p[band + 'steepness'].value:.3f}, "
            f"area {area.value:.2f} +/- {area.stderr:.2f}"
        )
    residual = y - result.best_fit
    print(f"R-squared {result.rsquared:.4f}, rms residual {np.sqrt(np.mean(residual**2)):.3f}")
