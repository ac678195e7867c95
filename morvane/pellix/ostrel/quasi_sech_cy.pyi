# Type information for the native module quasi_sech_cy.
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
    """

def sech_cy_0(x: npt.NDArray[np.float64], den_default: float = 0.0) -> npt.NDArray[np.float64]:
    """
    计算双曲正割函数值：sech(x) = 2 / (exp(x) + exp(-x))。

    :param x: 自变量，一维 float64 类型数组。
    :param den_default: 分母接近零时使用的默认值（未使用则不触发条件处理）。
    :return: 返回双曲正割函数值。
    """

def quasi_sech_cy(x: npt.NDArray[np.float64], peak_width: float, peak_steepness: float) -> npt.NDArray[np.float64]:
    """
    计算拟双曲正割函数值。

    :param x: 自变量，一维 float64 类型数组。
    :param peak_width: 峰宽参数。
    :param peak_steepness: 峰陡峭度指数。
    :return: 返回拟双曲正割函数值。
    """
