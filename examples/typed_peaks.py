"""The peak functions and models from type-checked code.

`mypy --strict` and pyright in strict mode accept this script as it is: the
functions take Python and NumPy numbers alike for their parameters, give an
np.float64 for a number x, a pandas Series for a Series (with pandas-stubs
installed) and a float64 array for any other array or list of numbers, and
the derived quantities are floats. Text, bytes and complex numbers for x are
errors to both checkers, as they are at run time. lmfit has no type
information, so what its models return (Parameters, ModelResult) is Any to a
checker.
"""

import numpy as np
import numpy.typing as npt
import pandas as pd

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


def of_other_inputs() -> list[float]:
    """The peak of a Series (a Series back, with its index), of a list of integers and of NumPy scalars."""
    channels: pd.Series[float] = pd.Series(np.linspace(0.0, 40.0, 81), index=pd.RangeIndex(81, name="channel"))
    by_channel: pd.Series[float] = quasi_sech_peak(channels, 3.0, 20.0, 0.5, 2.0)
    of_integers: Vector = quasi_sech_fwhm_peak([18, 19, 20, 21, 22], 3.0, 20.0, 6.0, 1.5)
    at_the_top: np.float64 = split_quasi_sech_peak(np.int64(20), 1.5, 20.0)
    top_channel = int(by_channel.index[int(by_channel.to_numpy().argmax())])
    return [top_channel, float(of_integers.max()), float(at_the_top)]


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
    print("top", top, "shapes", [float(shape.max()) for shape in shapes])
    print("derived", [round(value, 4) for value in derived()])
    print("channel of the top, top of integer x, top of a NumPy integer x", of_other_inputs())
    print("areas", {name: round(area, 2) for name, area in fitted(x, spectrum(x)).items()})
