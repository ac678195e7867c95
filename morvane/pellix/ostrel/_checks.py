"""What the peak functions, the guesses and the fits take for a number or an array of numbers.

Shared by `peaks`, `_peak_guess` and `peaks_lmfit`, so that each refuses the
same inputs with the same words.
"""

import numbers
from typing import Any

import numpy as np
import numpy.typing as npt

# Names of the dtype kinds refused for arrays, as a user would name them.
_KIND_NAMES = {"U": "str", "S": "bytes"}
# float() would also read a string that spells a number, and drop the
# imaginary part of a complex number with only a warning.
_NOT_REAL = (str, bytes, bytearray, complex, np.complexfloating)


def real_number(name: str, value: Any) -> float:
    """`value` as a float; a TypeError naming `name` for text, complex numbers, arrays and what float() refuses."""
    # Python numbers first: what fitters pass, on every call.
    if type(value) is float or type(value) is int:
        return float(value)
    what = type(value).__name__
    # Refused as the extension refuses text for its own parameters.
    if isinstance(value, _NOT_REAL):
        raise TypeError(f"{name} must be a real number, not {what}")
    # One peak's parameter, not one per point or per peak: NumPy's own error
    # for an array ("only 0-dimensional arrays can be converted") names none.
    shape: tuple[int, ...] = tuple(getattr(value, "shape", ()))
    if shape != () or isinstance(value, list | tuple):
        described = f"an array of shape {shape}" if shape != () else what
        raise TypeError(f"{name} must be a real number, not {described}: the parameters describe one peak")
    try:
        return float(value)
    except TypeError:
        raise TypeError(f"{name} must be a real number, not {what}") from None


def real_array(name: str, values: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """`values` as a float64 array, refused with a TypeError naming `name` unless they are real numbers."""
    array = np.asarray(values)
    kind = array.dtype.kind
    # NumPy would make NaN of None, numbers of numeric text and real parts of
    # complex numbers (with a warning): each is more likely a wrong column
    # than something meant, and lmfit's own line shapes refuse them.
    if kind == "O":
        for item in array.flat:
            if not isinstance(item, numbers.Real):
                raise TypeError(f"{name} must hold real numbers, not {type(item).__name__}")
    else:
        real_dtype(name, array.dtype)
    return np.asarray(array, dtype=np.float64)


def real_dtype(name: str, dtype: np.dtype[Any]) -> None:
    """A TypeError naming `name` unless `dtype` is of booleans, integers or floats (object arrays are looked into)."""
    if dtype.kind not in "biufO":
        raise TypeError(f"{name} must hold real numbers, not {_KIND_NAMES.get(dtype.kind, dtype.name)}")
