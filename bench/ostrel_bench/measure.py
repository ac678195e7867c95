"""Measuring: every contender once per round, in many short rounds, and sech_cy_0's results checked first."""

from __future__ import annotations

import gc
import math
import resource
import statistics
import timeit
import tracemalloc
from collections.abc import Callable
from functools import partial

import numpy as np

from morvane.pellix.ostrel import quasi_sech_cy as ext

from .contenders import LAYOUTS, SPECIAL_N, SPECIAL_ROWS, Contender, Data, make_data, statement_env
from .floor import Floor


def make_measure(cont: Contender, data: Data, env: dict) -> Callable[[int], float]:
    """A function of a repeat count k that returns the seconds per call, measured over k calls."""
    if cont.native is not None:
        x = data.inputs[cont.input] if cont.input is not None else data.source(cont.layout)
        native, out = cont.native, data.result(cont.layout)
        return lambda k: native(x, out, k) / 1e9 / k
    timer = timeit.Timer(cont.stmt, globals=env)
    return lambda k: timer.timeit(k) / k


def minor_faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def percentile_10(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[(len(ordered) - 1) // 10]


def calibrate(measure: Callable[[int], float], min_time: float) -> int:
    measure(1)  # warm up: first-call caches, page faults of first use
    k = 1
    while True:
        per_call = measure(k)
        if per_call * k >= min_time or k >= 1 << 24:
            return k
        k = max(k * 2, min(1 << 24, math.ceil(1.2 * min_time / max(per_call, 1e-9))))


def measure_memory(stmt: str, env: dict) -> dict:
    """Peak bytes traced during one call, and bytes still held by its result, both over the state before it."""
    call = eval(f"lambda: {stmt}", env)  # our own statement texts
    gc.collect()
    tracemalloc.start()
    try:
        call()
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        result = call()
        current, peak = tracemalloc.get_traced_memory()
        del result
    finally:
        tracemalloc.stop()
    return {"peak_bytes": peak - before, "result_bytes": current - before}


def check_results(data: Data, env: dict, floor: Floor | None, py_loop_cap: int) -> list[str]:
    """sech_cy_0 bit for bit against the C library's exp: the C++ loops, and Python's math.exp loop."""
    loops = []
    if floor is not None:
        loops = [("the C++ loop", floor.secant_loop), ("the scalar C++ loop", floor.secant_loop_scalar)]
        loops += [
            (f"the {path} lanes by {read}", partial(floor.secant_loop_path, path, gather))
            for path in floor.vector_paths
            for gather, read in ((False, "rows"), (True, "gathers"))
        ]
    problems = []
    for layout in LAYOUTS:
        src = data.source(layout)
        got = ext.sech_cy_0(src).tobytes()
        want = np.empty(data.n)
        for what, loop in loops:
            loop(src, want, 1)
            if got != want.tobytes():
                problems.append(f"n={data.n} {layout}: sech_cy_0 differs from {what}")
        if data.n <= py_loop_cap and got != env["py_sech_cy_0"](src).tobytes():
            problems.append(f"n={data.n} {layout}: sech_cy_0 differs from the math.exp loop")
    for name in SPECIAL_ROWS if data.n == SPECIAL_N else ():
        # the special range: the lanes' bits, NaNs' signs included, are the scalar loop's
        got = ext.sech_cy_0(data.inputs[name]).tobytes()
        want = np.empty(data.n)
        for what, loop in loops:
            loop(data.inputs[name], want, 1)
            if got != want.tobytes():
                problems.append(f"n={data.n} {name}: sech_cy_0 differs from {what}")
    return problems


def run_size(n: int, contenders: list[Contender], py: dict, floor: Floor | None, args) -> list[str]:
    """Times every contender that runs at n into its results; returns the differences that check_results found."""
    data = make_data(n)
    env = statement_env(data, py)
    problems = check_results(data, env, floor, args.py_loop_cap)
    clock_before = floor.clock_hz() if floor else 0.0
    active = [c for c in contenders if c.runs_at(n)]
    measures = {c.key: make_measure(c, data, env) for c in active}
    repeats = {c.key: calibrate(measures[c.key], args.min_time) for c in active}
    times = {c.key: [] for c in active}
    faults = {c.key: [] for c in active}
    for r in range(args.rounds):
        order = active[r % len(active) :] + active[: r % len(active)]
        if r % 2:
            order.reverse()
        for c in order:
            before = minor_faults()
            times[c.key].append(measures[c.key](repeats[c.key]))
            faults[c.key].append((minor_faults() - before) / repeats[c.key])
    if clock_before:
        # the clock as it ran around this size's rounds (it drifts with the load of the machine)
        args.clocks[n] = (clock_before + floor.clock_hz()) / 2
    for c in active:
        t = times[c.key]
        entry = {
            "repeats_per_round": repeats[c.key],
            "seconds_per_call": t,
            "min": min(t),
            "p10": percentile_10(t),
            "median": statistics.median(t),
            "ns_per_element": min(t) * 1e9 / n,
            # the median over the rounds: a round's count includes whatever else the process touched
            "page_faults_per_call": statistics.median(faults[c.key]),
        }
        if c.stmt is not None and not args.no_memory:
            entry.update(measure_memory(c.stmt, env))
        c.results[n] = entry
    return problems
