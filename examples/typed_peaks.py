"""The peak functions and models from type-checked code.

`mypy --strict` and pyright in strict mode accept this script as it is: the
functions take Python and NumPy numbers alike for their parameters, give an
np.float64 for a number x and a float64 array for an array-like one, and the
derived quantities are floats. lmfit has no type information, so what its
models return (Parameters, ModelResult) is Any to a checker.
"""

import numpy as np
import numpy.typing as npt

from morvane.pellix.ostrel.peaks import (
    ARCCOSH_2,
    quasi_sech_area,
    quasi_sech_fwhm,
    quasi_sech_fwhm_peak,
    quasi_sech_height,
    quasi_sech_peak,
    quasi_sech_width,
    split_quasi_sech_area,
    split_quasi_sech_fwhm,
    split_quasi_sech_peak,
)
from morvane.pellix.ostrel.peaks_lmfit import (
    QuasiSechFwhmModel,
    QuasiSechModel,
    SplitQuasiSechModel,
    qsech_area,
    qsech_fwhm,
    qsech_width,
    quasi_sech,
    quasi_sech_by_fwhm,
    split_quasi_sech,
)

Vector = npt.NDArray[np.float64]


def spectrum(x: Vector) -> Vector:
    """Three peaks, one of each form, with NumPy scalars among the parameters."""
    first: Vector = quasi_sech_peak(x, np.float32(3.0), 20.0, 0.5, np.int64(2))
    second: Vector = quasi_sech_fwhm_peak(x, 2.0, np.float64(40.0), 6.0, 1.5)
    third: Vector = split_quasi_sech_peak(x, 1.5, 60, 0.8, 1.5, width_r=0.3, steepness_r=2.2)
    return first + second + third


def derived() -> list[float]:
    """Each derived quantity, of Python and NumPy numbers."""
    return [
        ARCCOSH_2,
        quasi_sech_height(np.float32(3.0), 0.5, 2.0),
        quasi_sech_fwhm(np.float32(0.5), np.int64(2)),
        quasi_sech_area(np.int64(3), 0.5, 2.0),
        quasi_sech_width(6.0, np.float64(1.5)),
        split_quasi_sech_fwhm(0.8, 1.5, 0.3, 2.2),
        split_quasi_sech_area(1.5, 0.8, 1.5, 0.3, 2.2),
        qsech_fwhm(0.0, 2.0),
        qsech_width(6.0, 1.5),
        qsech_area(3.0, 0.0, 2.0),
    ]


def fitted(x: Vector, y: Vector) -> dict[str, float]:
    """The three models fitted to the spectrum, with their areas."""
    models = [QuasiSechModel(prefix="a_"), QuasiSechFwhmModel(prefix="b_"), SplitQuasiSechModel(prefix="c_")]
    windows = [(10.0, 30.0), (30.0, 50.0), (50.0, 75.0)]
    parameters = models[0].make_params()
    for model, (low, high) in zip(models, windows, strict=True):
        inside = (x >= low) & (x < high)
        parameters.update(model.guess(y[inside], x=x[inside]))
    result = (models[0] + models[1] + models[2]).fit(y, parameters, x=x)
    return {name: float(result.params[name].value) for name in ("a_area", "b_area", "c_area")}


if __name__ == "__main__":
    x: Vector = np.linspace(0.0, 80.0, 801)
    top: np.float64 = quasi_sech_peak(20.0, 3.0, 20.0, 0.5, 2.0)
    shapes: list[Vector] = [quasi_sech(x, 3.0, 20.0), quasi_sech_by_fwhm(x), split_quasi_sech(x, width_r=0.0)]
    print(
        "quasi_sech_peak at its centre:",
        top,
        "| maxima of the three model functions:",
        [float(s.max()) for s in shapes],
    )
    print("derived quantities, as derived() lists them:", [round(value, 4) for value in derived()])
    print("areas", {name: round(area, 2) for name, area in fitted(x, spectrum(x)).items()}, "fitted, one per model")
