"""A short demonstration of the three functions."""

import numpy as np

from morvane.pellix.ostrel.quasi_sech_cy import quasi_sech_cy, sech_cy, sech_cy_0

x = np.linspace(-3.0, 3.0, 7)
np.set_printoptions(precision=6, suppress=True)

print("x                              ", x)
print("sech_cy(x)                     ", sech_cy(x))
print("sech_cy_0(x)                   ", sech_cy_0(x))
print("1 / cosh(x), for comparison    ", 1.0 / np.cosh(x))
print("quasi_sech_cy(x, 0.5, 2.0)     ", quasi_sech_cy(x, 0.5, 2.0))
print("quasi_sech_cy(|x|, 1.0, 0.5)   ", quasi_sech_cy(np.abs(x), 1.0, 0.5))

# Exact, reported failures: a float32 array is refused rather than converted.
try:
    sech_cy(x.astype(np.float32))
except ValueError as error:
    print("sech_cy(float32 array) raises   ValueError:", error)
