"""The three functions from type-checked code.

`mypy --strict examples/typed_usage.py` accepts this script: the package ships
its type information (quasi_sech_cy.pyi and the py.typed marker), so a checker
knows that each function takes a float64 array and floats and returns a
float64 array.
"""

import numpy as np
import numpy.typing as npt

from morvane.pellix.ostrel.quasi_sech_cy import quasi_sech_cy, sech_cy, sech_cy_0

Vector = npt.NDArray[np.float64]


def peak(x: Vector, centre: float, width: float, steepness: float, height: float = 1.0) -> Vector:
    """A quasi-secant peak of the given height centred on `centre`."""
    return height * quasi_sech_cy(x - centre, width, steepness)


def largest_difference(x: Vector) -> float:
    """How far the whole-array and the element-loop secant differ, at most."""
    return float(np.max(np.abs(sech_cy(x) - sech_cy_0(x, den_default=0.0))))


if __name__ == "__main__":
    x: Vector = np.linspace(-5.0, 5.0, 11)
    print("peak:", np.round(peak(x, 1.0, 0.8, 2.0, height=3.0), 4))
    print("sech_cy and sech_cy_0 differ by at most", largest_difference(x))
