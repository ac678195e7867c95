"""How much of a call other threads can run Python: the interpreter's lock
(the GIL) during each of the three functions.

A second thread counts in a loop of Python code while the main thread makes
one long call. Its count during the call, against its count while the main
thread only sleeps as long, is the share of the call in which the lock was
free for it: near 0 for a call that holds the lock throughout, near 1 for one
that spends its time in NumPy's loops, which run without the lock.

    .venv/bin/python -P bench/lock_held.py [N]    N items per call (default 2 * 10^7)
"""

import sys
import threading
import time

import numpy as np

from morvane.pellix.ostrel.quasi_sech_cy import quasi_sech_cy, sech_cy, sech_cy_0


def main():
    n = int(float(sys.argv[1])) if len(sys.argv) > 1 else 20_000_000
    x = np.random.default_rng(1).uniform(-20.0, 20.0, n)
    calls = {
        "sech_cy_0(x)": lambda: sech_cy_0(x),
        "sech_cy(x)": lambda: sech_cy(x),
        "quasi_sech_cy(x, 1.0, 1.0)": lambda: quasi_sech_cy(x, 1.0, 1.0),
    }
    # Short slices, so that a thread waiting for the lock asks for it often.
    sys.setswitchinterval(0.0005)
    count, stop = 0, False

    def spin():
        nonlocal count
        while not stop:
            count += 1

    counter = threading.Thread(target=spin)
    counter.start()
    try:
        for name, call in calls.items():
            call()  # fills NumPy's caches and the result's pages once
            before = count
            start = time.perf_counter()
            call()
            elapsed = time.perf_counter() - start
            during = count - before
            before = count
            time.sleep(elapsed)
            idle = count - before
            print(f"{name}: {elapsed * 1e3:.0f} ms; the other thread ran {during / idle:.3f} of it")
    finally:
        stop = True
        counter.join()


if __name__ == "__main__":
    with np.errstate(over="ignore"):
        main()
