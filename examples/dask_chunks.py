"""An array too large to want in one piece, processed chunk by chunk with dask.

dask.array.map_blocks calls the function on each block, a one-dimensional
float64 ndarray, so the module's argument rules hold block by block. Because
the functions work element by element, the blocks joined are exactly the
result of one call on the whole array.
"""

import dask.array as da
import numpy as np

from morvane.pellix.ostrel.quasi_sech_cy import quasi_sech_cy, sech_cy

META = np.empty(0, dtype=np.float64)  # what a block of the result looks like


def chunked(function, x, *parameters):
    """`function(x, *parameters)` for a dask array `x`, one block at a time (lazy)."""
    return x.map_blocks(function, *parameters, dtype=np.float64, meta=META)


if __name__ == "__main__":
    # 40 million points, 320 MB as one array: made, mapped and summed one
    # block of 2 million at a time, never whole.
    n = 40_000_000
    x = da.linspace(-20.0, 20.0, n, chunks=2_000_000)
    step = 40.0 / (n - 1)
    secant_integral = float(chunked(sech_cy, x).sum().compute()) * step
    peak_integral = float(chunked(quasi_sech_cy, x, 1.0, 2.0).sum().compute()) * step
    print(f"integral of sech(x) over [-20, 20]:    {secant_integral:.12f}")
    print(f"pi, the integral over all x:           {np.pi:.12f} (the tails beyond +-20 hold 8e-9)")
    print(f"integral of sech(x**2) over [-20, 20]: {peak_integral:.12f}")

    # On a part small enough for one call, the blocks give the same values.
    part = np.linspace(-5.0, 5.0, 1_000_003)
    blocks = chunked(quasi_sech_cy, da.from_array(part, chunks=100_000), 0.7, 4.0).compute()
    print("blocks equal one call:", np.array_equal(blocks, quasi_sech_cy(part, 0.7, 4.0)))
