"""Times the 10^8-element run on clusters of 1, 2 and 3 workers started by dask's command-line tools.

    python examples/cluster_timings.py                   # 1, 2 and 3 workers, 10^8 elements in 10 blocks
    python examples/cluster_timings.py --workers 1 4 --size 20000000 --repeat 3

For each cluster: a scheduler and the workers (`--nthreads 1` each) on
127.0.0.1, then, for each function, the best of a few runs of the sum of the
function over a lazily made dask array (made, mapped and summed block by block
on the workers). The first row is the same computation in this one process
by dask's synchronous scheduler: the kernels and dask, without the cluster.
Prints a Markdown table; on a terminal, a progress bar on standard error.
"""

import argparse
import contextlib
import json
import os
import platform
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import dask
import dask.array as da
import distributed
import numpy as np

from morvane.pellix.ostrel import quasi_sech_cy as module
from morvane.pellix.ostrel._progress import progress

FUNCTIONS = {"sech_cy": (), "sech_cy_0": (), "quasi_sech_cy": (0.5, 2.0)}
DASK = Path(sys.executable).with_name("dask")
START_TIMEOUT = 60


@contextlib.contextmanager
def cluster(workers, directory):
    """A client of a fresh scheduler with `workers` workers, all stopped on leaving."""
    scheduler_file = directory / "scheduler.json"
    processes = []

    def start(*arguments):
        with open(directory / f"{len(processes)}.log", "wb") as log:
            processes.append(
                subprocess.Popen(
                    [str(DASK), *arguments],
                    stdin=subprocess.DEVNULL,
                    stdout=log,
                    stderr=subprocess.STDOUT,
                    start_new_session=True,
                )
            )

    local = ["--host", "127.0.0.1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0"]
    try:
        start("scheduler", *local, "--port", "0", "--scheduler-file", str(scheduler_file))
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                address = json.loads(scheduler_file.read_text())["address"]
                break
            except (FileNotFoundError, json.JSONDecodeError, KeyError):
                if time.monotonic() > deadline:
                    raise RuntimeError("the scheduler did not start") from None
                time.sleep(0.05)
        for number in range(workers):
            start("worker", address, *local, "--nthreads", "1", "--memory-limit", "1GiB",
                  "--local-directory", str(directory / f"worker-{number}"))  # fmt: skip
        with distributed.Client(address, timeout=START_TIMEOUT) as client:
            client.wait_for_workers(workers, timeout=START_TIMEOUT)
            yield client
    finally:
        for process in processes:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGTERM)
        for process in processes:
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                pass
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def processor():
    with contextlib.suppress(OSError):
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or platform.machine()


def best_time(run, repeat):
    run()  # the first run also imports the module and warms the workers
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times)


def summed(name, size, chunk):
    x = da.linspace(-40.0, 40.0, size, chunks=chunk)
    return x.map_blocks(getattr(module, name), *FUNCTIONS[name], dtype=np.float64, meta=np.empty(0)).sum()


def print_table(corner, rows, cell):
    print(f"| {corner} | " + " | ".join(f"`{name}`" for name in FUNCTIONS) + " |")
    print("|---|" + "---:|" * len(FUNCTIONS))
    for label, *values in rows:
        print(f"| {label} | " + " | ".join(map(cell, values)) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--size", type=int, default=100_000_000)
    parser.add_argument("--chunk", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    arguments = parser.parse_args()

    # One step a timed cell, so that progress counts what takes the time;
    # each cluster lives while its cells are timed.
    steps = [(None, name) for name in FUNCTIONS] + [(w, name) for w in arguments.workers for name in FUNCTIONS]
    rows = []
    with contextlib.ExitStack() as clusters:
        client, current = None, None
        for workers, name in progress(steps, description="timings"):
            if workers != current or not rows:
                clusters.close()
                current = workers
                if workers is None:
                    rows.append(["this process, no cluster"])
                else:
                    directory = Path(clusters.enter_context(tempfile.TemporaryDirectory()))
                    client = clusters.enter_context(cluster(workers, directory))
                    rows.append([f"{workers} worker{'s' if workers > 1 else ''}"])
            total = summed(name, arguments.size, arguments.chunk)
            if workers is None:
                with dask.config.set(scheduler="sync"):
                    rows[-1].append(best_time(total.compute, arguments.repeat))
            else:
                rows[-1].append(
                    best_time(lambda total=total, client=client: client.compute(total).result(), arguments.repeat)
                )

    blocks = -(-arguments.size // arguments.chunk)
    print(f"{arguments.size:,} elements in {blocks} blocks of {arguments.chunk:,}; best of {arguments.repeat} runs")
    # The CPUs this process may run on (a container's or taskset's share), not the machine's.
    usable = len(os.sched_getaffinity(0))
    print(f"{processor()}, {usable} of {os.cpu_count()} logical CPUs usable here, Python {platform.python_version()},")
    print(f"NumPy {np.__version__}, dask {dask.__version__}, distributed {distributed.__version__}")
    print()
    print_table("", rows, lambda seconds: f"{seconds:.2f} s")
    print()
    single = rows[0][1:]
    speedups = [
        [label, *(one / value for one, value in zip(single, seconds, strict=True))] for label, *seconds in rows[1:]
    ]
    print_table("against this process", speedups, lambda ratio: f"{ratio:.2f}x")


if __name__ == "__main__":
    main()
