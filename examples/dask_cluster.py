"""The functions on a dask.distributed cluster, over an array no worker holds whole.

Start a scheduler, and a worker on each machine that should take part (each
with this package installed: tasks name the functions by module and name, and
every worker imports the module itself):

    dask scheduler --host 127.0.0.1 --port 8786
    dask worker tcp://127.0.0.1:8786 --nthreads 1 --memory-limit 2GiB

then give this script the scheduler's address:

    python examples/dask_cluster.py tcp://127.0.0.1:8786

Without an address it starts a cluster of two worker processes on this
machine for the length of the run (distributed.LocalCluster).
"""

import sys
import time

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster

from morvane.pellix.ostrel.quasi_sech_cy import quasi_sech_cy, sech_cy_0

META = np.empty(0, dtype=np.float64)  # what a block of the result looks like


def chunked(function, x, *parameters):
    """`function(x, *parameters)` for a dask array `x`, one block per task (lazy)."""
    return x.map_blocks(function, *parameters, dtype=np.float64, meta=META)


def run(client):
    workers = client.scheduler_info()["workers"].values()
    threads = sum(worker["nthreads"] for worker in workers)
    print(f"{len(workers)} workers, {threads} threads, scheduler at {client.scheduler.address}")

    # 10^8 points, 800 MB as one array: each worker makes its blocks of 2
    # million (16 MB) itself, maps the function over them and sends back sums.
    n = 100_000_000
    x = da.linspace(-20.0, 20.0, n, chunks=2_000_000)
    step = 40.0 / (n - 1)
    started = time.perf_counter()
    secant_sum, peak_sum = client.compute([chunked(sech_cy_0, x).sum(), chunked(quasi_sech_cy, x, 1.0, 2.0).sum()])
    secant_integral = secant_sum.result() * step
    peak_integral = peak_sum.result() * step
    print(f"both integrals over {n:,} points in {time.perf_counter() - started:.2f} s")
    print(f"integral of sech(x) over [-20, 20]:    {secant_integral:.12f}")
    print(f"pi, the integral over all x:           {np.pi:.12f} (the tails beyond +-20 hold 8e-9)")
    print(f"integral of sech(x**2) over [-20, 20]: {peak_integral:.12f}")

    # Blocks fetched whole are what a direct call here gives on the same block.
    y = chunked(quasi_sech_cy, x, 1.0, 2.0)
    picked = [0, y.numblocks[0] // 2, y.numblocks[0] - 1]
    fetched = client.compute([part for i in picked for part in (x.blocks[i], y.blocks[i])], sync=True)
    pairs = zip(fetched[::2], fetched[1::2], strict=True)
    equal = all(np.array_equal(result, quasi_sech_cy(block, 1.0, 2.0)) for block, result in pairs)
    print("blocks equal direct calls:", equal)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        with Client(sys.argv[1]) as client:
            run(client)
    else:
        local = LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address="127.0.0.1:0")
        with local, Client(local) as client:
            run(client)
