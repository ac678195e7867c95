"""Mapping the functions over chunks in worker processes.

The functions pickle by reference (by module and name), so process pools
send them to their workers like any module-level Python function: the
workers import the module themselves. The chunks are computed apart and
joined; the result is the one that a single call gives.
"""

import multiprocessing
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from joblib import Parallel, delayed

from morvane.pellix.ostrel.quasi_sech_cy import quasi_sech_cy, sech_cy_0


def with_process_pool(x, chunk_count=8, workers=2):
    chunks = np.array_split(x, chunk_count)
    # "spawn" starts fresh interpreters, which import the module anew.
    with ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn")) as pool:
        return np.concatenate(list(pool.map(sech_cy_0, chunks)))


def with_joblib(x, peak_width, peak_steepness, chunk_count=8, workers=2):
    chunks = np.array_split(x, chunk_count)
    parts = Parallel(n_jobs=workers)(delayed(quasi_sech_cy)(chunk, peak_width, peak_steepness) for chunk in chunks)
    return np.concatenate(parts)


if __name__ == "__main__":
    x = np.linspace(-20.0, 20.0, 1_000_001)
    pooled = with_process_pool(x)
    print("ProcessPoolExecutor, sech_cy_0 over 8 chunks equals one call:", np.array_equal(pooled, sech_cy_0(x)))
    print(
        "joblib.Parallel, quasi_sech_cy over 8 chunks equals one call:",
        np.array_equal(with_joblib(x, 0.5, 2.0), quasi_sech_cy(x, 0.5, 2.0)),
    )
