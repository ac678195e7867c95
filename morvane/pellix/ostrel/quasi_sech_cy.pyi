# Type information for the native module quasi_sech_cy.
#
# Each docstring is the module's own (in Chinese), then an English rendering
# of it, which also says exactly what den_default does.
#
# `x` is typed as a float64 array only. At run time None passes the argument
# test as well, but no function returns a result for it (each fails inside its
# body), so a checker that accepted None would only accept a certain error.

import numpy as np
import numpy.typing as npt

# What doctest collects besides the docstrings; empty after import.
__test__: dict[str, object]

def sech_cy(x: npt.NDArray[np.float64], den_default: float = 0.0) -> npt.NDArray[np.float64]:
    """
    计算双曲正割函数值：sech(x) = 2 / (exp(x) + exp(-x))。

    :param x: 自变量，一维 float64 类型数组。
    :param den_default: 分母接近零时使用的默认值。
    :return: 返回双曲正割函数值。

    Computes the hyperbolic secant, sech(x) = 2 / (exp(x) + exp(-x)), by
    whole-array NumPy operations, with NumPy's warnings and np.errstate.

    :param x: the argument, a one-dimensional float64 array.
    :param den_default: the value that each denominator exp(x) + exp(-x) is
        compared with, by numpy.isclose: where the two are close, the result
        is 0.0. It is never written into the result (the text above calls it
        the value used when a denominator is close to zero). Every denominator
        is 2.0 or more, so the default 0.0 matches none.
    :return: the hyperbolic secant of each element, a new float64 array.
    """

def sech_cy_0(x: npt.NDArray[np.float64], den_default: float = 0.0) -> npt.NDArray[np.float64]:
    """
    计算双曲正割函数值：sech(x) = 2 / (exp(x) + exp(-x))。

    :param x: 自变量，一维 float64 类型数组。
    :param den_default: 分母接近零时使用的默认值（未使用则不触发条件处理）。
    :return: 返回双曲正割函数值。

    Computes the hyperbolic secant, sech(x) = 2 / (exp(x) + exp(-x)), by a
    native element loop over the C library's exp, without warnings.

    :param x: the argument, a one-dimensional float64 array.
    :param den_default: the value that each denominator exp(x) + exp(-x) is
        compared with, for equality: where the two are equal, the result is
        0.0. It is never written into the result (the text above calls it the
        value used when a denominator is close to zero, and says that, unused,
        it triggers nothing). Every denominator is 2.0 or more, so the default
        0.0 matches none.
    :return: the hyperbolic secant of each element, a new float64 array.
    """

def quasi_sech_cy(x: npt.NDArray[np.float64], peak_width: float, peak_steepness: float) -> npt.NDArray[np.float64]:
    """
    计算拟双曲正割函数值。

    :param x: 自变量，一维 float64 类型数组。
    :param peak_width: 峰宽参数。
    :param peak_steepness: 峰陡峭度指数。
    :return: 返回拟双曲正割函数值。

    Computes the quasi hyperbolic secant, sech((x * peak_width) **
    peak_steepness), a peak shape: 1.0 at x = 0 and sech(1) where
    |x * peak_width| = 1.

    :param x: the argument, a one-dimensional float64 array.
    :param peak_width: the peak-width parameter, which scales x: a larger
        value gives a narrower peak.
    :param peak_steepness: the peak-steepness exponent: a larger value gives
        steeper sides and a flatter top. With a negative x * peak_width and a
        non-integral exponent, NumPy's power gives NaN.
    :return: the quasi hyperbolic secant of each element, a new float64 array.
    """
