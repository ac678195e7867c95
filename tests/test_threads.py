"""Several threads calling the three functions at once, with good and bad
arguments, get what one thread gets: the same results, the same errors and the
same traceback entries, and one code object per traceback line."""

import json
import random
import sys
import threading
import time

import numpy as np
import pytest

from conftest import MODULE_NAME, SOURCE_PATH, module_entries, run_python
from reliability_support import RaisingEqualityName

THREADS = 8
ROUNDS = 40


class Yielding(np.ndarray):
    """Gives up the interpreter lock whenever NumPy makes one of it, so that
    other threads run in the middle of a call."""

    def __array_finalize__(self, obj):
        time.sleep(0)


def make_cases(mod):
    x = np.linspace(-4.0, 4.0, 33)
    flagged = np.array([0.0, 0.001, 1.0, -2.0])
    strided = np.linspace(-30.0, 30.0, 200)[::-3]
    yielding = x.view(Yielding)
    big = np.array([1000.0, 0.0])
    keyword = RaisingEqualityName("den_default")

    def overflow_raising():
        with np.errstate(over="raise"):
            return mod.quasi_sech_cy(big, 1.0, 1.0)

    return {
        # results
        "sech_cy": lambda: mod.sech_cy(x),
        "sech_cy flagged": lambda: mod.sech_cy(flagged, 2.0),
        "sech_cy strided": lambda: mod.sech_cy(strided),
        "sech_cy yielding": lambda: mod.sech_cy(yielding, den_default=2.0),
        "sech_cy_0": lambda: mod.sech_cy_0(x),
        "sech_cy_0 flagged": lambda: mod.sech_cy_0(flagged, 2.0),
        "sech_cy_0 yielding": lambda: mod.sech_cy_0(yielding),
        "quasi_sech_cy": lambda: mod.quasi_sech_cy(x, 0.5, 2.0),
        "quasi_sech_cy keywords": lambda: mod.quasi_sech_cy(peak_steepness=3.0, x=strided, peak_width=0.25),
        "quasi_sech_cy yielding": lambda: mod.quasi_sech_cy(yielding, 2.0, 1.0),
        # errors, each at its own line
        "sech_cy no arguments": lambda: mod.sech_cy(),
        "sech_cy unexpected keyword": lambda: mod.sech_cy(x, y=1.0),
        "sech_cy keyword equality raises": lambda: mod.sech_cy(x, **{keyword: 1.0}),
        "sech_cy float32": lambda: mod.sech_cy(x.astype(np.float32)),
        "sech_cy None": lambda: mod.sech_cy(None),
        "sech_cy list": lambda: mod.sech_cy([1.0]),
        "sech_cy_0 too many": lambda: mod.sech_cy_0(x, 1.0, 2.0),
        "sech_cy_0 den_default str": lambda: mod.sech_cy_0(x, "1.0"),
        "sech_cy_0 None": lambda: mod.sech_cy_0(None),
        "quasi_sech_cy two dimensions": lambda: mod.quasi_sech_cy(x.reshape(3, 11), 1.0, 1.0),
        "quasi_sech_cy peak_width None": lambda: mod.quasi_sech_cy(x, None, 1.0),
        "quasi_sech_cy peak_steepness None": lambda: mod.quasi_sech_cy(x, 1.0, None),
        "quasi_sech_cy None": lambda: mod.quasi_sech_cy(None, 1.0, 1.0),
        "quasi_sech_cy overflow inside sech_cy": overflow_raising,
    }


def observe(thunk):
    """What a call gives, in a comparable form (the result's type, dtype, shape
    and bytes, or the exception's type, text and the module's traceback
    entries), and the code objects of those entries by (name, line)."""
    try:
        result = thunk()
    except Exception as error:
        codes = []
        tb = error.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == SOURCE_PATH:
                codes.append(((tb.tb_frame.f_code.co_name, tb.tb_lineno), tb.tb_frame.f_code))
            tb = tb.tb_next
        return ("raised", type(error).__name__, str(error), tuple(module_entries(error))), codes
    return ("returned", type(result).__name__, result.dtype.str, result.shape, result.tobytes()), []


@pytest.fixture
def short_switch_interval():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_get_what_one_thread_gets(mod, short_switch_interval):
    cases = make_cases(mod)
    expected, reference_codes = {}, {}
    with np.errstate(over="ignore"):
        for name, thunk in cases.items():
            expected[name], codes = observe(thunk)
            reference_codes.update(codes)

    mismatches = []
    foreign_codes = []
    barrier = threading.Barrier(THREADS)

    def worker(seed):
        order = list(cases)
        rng = random.Random(seed)
        barrier.wait()
        with np.errstate(over="ignore"):
            for _ in range(ROUNDS):
                rng.shuffle(order)
                for name in order:
                    got, codes = observe(cases[name])
                    if got != expected[name]:
                        mismatches.append((name, got))
                    for key, code in codes:
                        if reference_codes.get(key) is not code:
                            foreign_codes.append((name, key))

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert mismatches == []
    assert foreign_codes == []
    # The cases reach every line the three functions report for these failures.
    assert {line for _, line in reference_codes} == {18, 27, 39, 41, 49, 63, 64, 65, 75, 76}


def test_first_failures_in_many_threads_share_one_code_object():
    """In a fresh interpreter the traceback cache is empty: threads that fail at
    the same lines at the same moment still end up with one code object per line."""
    process = run_python(
        f"""
        import json, sys, threading
        import numpy as np
        import {MODULE_NAME} as mod

        sys.setswitchinterval(1e-6)
        calls = [
            lambda: mod.sech_cy(),
            lambda: mod.sech_cy(np.zeros((2, 2))),
            lambda: mod.sech_cy(None),
            lambda: mod.sech_cy_0(np.zeros(2), "x"),
            lambda: mod.quasi_sech_cy(np.zeros(2), 1.0, None),
            lambda: mod.quasi_sech_cy(None, 1.0, 1.0),
        ]
        barrier = threading.Barrier(8)
        codes = {{}}

        def worker(index):
            barrier.wait()
            for round in range(20):
                try:
                    calls[(index + round) % len(calls)]()
                except Exception as error:
                    tb = error.__traceback__
                    while tb.tb_next is not None:
                        tb = tb.tb_next
                    # The code objects are kept alive here, so that their ids stay theirs.
                    codes.setdefault((tb.tb_frame.f_code.co_name, tb.tb_lineno), []).append(tb.tb_frame.f_code)

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(json.dumps({{f"{{name}}:{{line}}": len(set(map(id, found))) for (name, line), found in codes.items()}}))
        """
    )
    counts = json.loads(process.stdout)
    prefix = f"{MODULE_NAME}."
    assert counts == {
        f"{prefix}sech_cy:18": 1,
        f"{prefix}sech_cy:27": 1,
        f"{prefix}sech_cy_0:41": 1,
        f"{prefix}quasi_sech_cy:65": 1,
        f"{prefix}quasi_sech_cy:75": 1,
    }
