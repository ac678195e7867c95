#!/usr/bin/env python3
"""Benchmark of sech_cy, sech_cy_0 and quasi_sech_cy against what users would run instead.

One process times, interleaved and on the same arrays, at every size n:

* the three functions of morvane.pellix.ostrel.quasi_sech_cy;
* the same NumPy calls made from Python: the package's listing
  quasi_sech_cy.pysrc, run with runpy, whose functions make exactly the
  module's NumPy calls; for sech_cy_0 its loop in Python with math.exp
  (small n only, it is slow);
* what users write instead: 1/np.cosh(x) and 2/(np.exp(x)+np.exp(-x));
* the floors: sech_cy_0's element loop in C++ (kernels/exp/secant_loop.hpp, the
  kernel's own code, the vectorised or the scalar loop as start-up chooses
  it) over the same memory, with no Python in the timed region; the lanes
  of every vector path that this CPU runs (avx512, avx2_fma), each with its
  table read by rows (the loop that the path dispatches) and by gathers; the
  scalar loop (two calls of the C library's exp per element), whichever
  runs; the chosen loop writing an array fresh from np.empty, as sech_cy_0's
  result is (what fresh memory costs: the OS faults its pages in); a plain
  copy of the items (memory bandwidth); and, for call overhead,
  np.empty(n, dtype=np.float64) called from Python.

Every contender is measured once per round, in many short rounds (100 by
default), in an order that rotates from round to round so that drift of the
machine spreads evenly; a measurement runs enough calls to last --min-time.
Tables show the minimum and the 10th percentile over the rounds (the median
is in the JSON), nanoseconds per element, page faults per call (the minor
faults that getrusage counts around each measurement, divided by its calls:
fresh memory from the operating system), the peak memory of one call
(tracemalloc, which also sees NumPy's data buffers) and the ratio of each
function to each peer and floor, then the targets and whether they hold,
and the targets of the exp path in use beside those of the other paths.
Cycles per element are nanoseconds per element times the core clock, which
the floor library estimates from a chain of dependent integer adds (one
cycle each on every x86-64 core; /proc/cpuinfo's MHz, often the nominal
clock, is shown beside it), sampled before and after each size. Ratios are of the minima, and of the 10th
percentiles beside them. Before timing, sech_cy_0's results are compared bit
for bit with the chosen C++ loop, the scalar C++ loop, every vector path's
lanes by both table reads and the math.exp loop (the C library's exp); a
difference makes the run fail. The report names the exp path in use
("avx512", "avx2_fma" or "scalar"), as the floor library chooses it by the
module's own start-up code.

The C++ floors live in a small library built with the project (`make bench`
builds it into build/bench); without it they are left out and said so.

    python bench/run.py               full run, all sizes (a few minutes)
    python bench/run.py --quick       smoke run: small n, few rounds (seconds)
    python bench/run.py --json out.json --sizes 1,1e4,1e6
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import importlib.machinery
import json
import math
import os
import platform
import resource
import runpy
import statistics
import sys
import time
import timeit
import tracemalloc
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import morvane.pellix.ostrel as package
from morvane.pellix.ostrel import quasi_sech_cy as ext

REPO = Path(__file__).resolve().parent.parent
FULL_SIZES = (1, 10, 100, 10**4, 10**6, 10**7)
QUICK_SIZES = (1, 100, 10**4)
SEED = 20240611
PEAK_WIDTH, PEAK_STEEPNESS = 0.5, 2.0  # quasi_sech_cy's parameters: (x * 0.5) ** 2.0

# Targets, all checked on ratios of minima measured in this one run.
LOOP_FLOOR_LIMIT = 1.05  # sech_cy_0 / the C++ loop it runs, at the large sizes
LOOP_FLOOR_SIZES = (10**6, 10**7)
SCALAR_FLOOR_LIMIT = 0.35  # sech_cy_0 / the scalar C++ loop, at n = 10^7
COSH_LIMIT = 1.0  # sech_cy_0 / 1/np.cosh(x), at COSH_SIZES
COSH_SIZES = (1, 10)
SAME_CALLS_LIMITS = ((10**4, 1.01), (10**7, 1.02))  # sech_cy, quasi_sech_cy / the same calls from Python, up to n
FLAT_SIZES = (10**4, 10**6, 10**7)
FLAT_LIMIT = 1.10  # largest / smallest ns per element over FLAT_SIZES
# What sech_cy_0 may allocate beyond what its result holds: the int that it
# makes of n for np.empty, beyond CPython's cached small ints.
SMALL_INT_LIMIT = 256
# The targets by exp path: (function, peer, n, limit by path). A path without
# a limit has no target there: on the scalar path sech_cy_0's loop is the
# scalar loop itself.
VECTOR_PATHS = ("avx512", "avx2_fma")


def every_path(limit: float) -> dict[str, float]:
    return {"avx512": limit, "avx2_fma": limit, "scalar": limit}


PATH_TARGETS = (
    ("sech_cy_0", "C++ scalar loop", 10**6, {"avx512": 0.20, "avx2_fma": 0.30}),
    ("sech_cy_0", "1/cosh", 10**4, {"avx512": 0.60, "avx2_fma": 0.45}),
    ("sech_cy_0 [strided]", "1/cosh [strided]", 10**4, {"avx512": 0.80, "avx2_fma": 0.60}),
    ("sech_cy_0", "1/cosh", 10**7, {"avx512": 0.80, "avx2_fma": 0.50}),
    ("sech_cy_0", "1/cosh", 100, {"avx512": 0.50, "avx2_fma": 0.50}),
    ("sech_cy_0", "np.empty", 1, every_path(1.35)),
    ("sech_cy_0", "py sech_cy_0", 10, every_path(0.16)),
    ("sech_cy", "py sech_cy", 10, every_path(1.05)),
    ("quasi_sech_cy", "py quasi_sech_cy", 10, every_path(1.05)),
    ("sech_cy", "py sech_cy", 10**7, every_path(1.02)),
)
PATH_LOOP_SIZE = 10**6  # each vector path's own lanes / the scalar loop, at this n
NOISE_FLOOR = 0.01  # the least noise that a "within noise" comparison allows


# --- the floor library ---------------------------------------------------------


class Floor:
    """The C++ loops of bench/floor.cpp; each call times itself and returns nanoseconds."""

    def __init__(self, path: Path):
        self.path = path
        lib = ctypes.CDLL(str(path))
        ptr, size, i64 = ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_int64
        self._loop = lib.ostrel_bench_secant_loop
        self._loop.argtypes = [ptr, size, ptr, size, size, ctypes.c_double, i64]
        self._loop.restype = i64
        self._scalar = lib.ostrel_bench_secant_loop_scalar
        self._scalar.argtypes = [ptr, size, ptr, size, size, ctypes.c_double, i64]
        self._scalar.restype = i64
        self._copy = lib.ostrel_bench_copy
        self._copy.argtypes = [ptr, size, ptr, size, size, i64]
        self._copy.restype = i64
        self._path_loop = lib.ostrel_bench_secant_loop_path
        self._path_loop.argtypes = [ctypes.c_char_p, ctypes.c_int, ptr, size, ptr, size, size, ctypes.c_double, i64]
        self._path_loop.restype = i64
        exp_path = lib.ostrel_bench_exp_path
        exp_path.restype = ctypes.c_char_p
        self.exp_path = exp_path().decode()  # chooses the loop, as the module's start-up does
        vector_paths = lib.ostrel_bench_vector_paths
        vector_paths.restype = ctypes.c_char_p
        self.vector_paths = [name for name in vector_paths().decode().split(",") if name]
        clock_hz = lib.ostrel_bench_clock_hz
        clock_hz.restype = ctypes.c_double
        self._clock_hz = clock_hz
        self._lib = lib

    def clock_hz(self) -> float:
        """The core clock from a dependent chain of integer adds; 0.0 where it cannot be estimated."""
        return self._clock_hz()

    def secant_loop(self, x: np.ndarray, res: np.ndarray, repeats: int, den_default: float = 0.0) -> int:
        return self._loop(
            x.ctypes.data, x.strides[0], res.ctypes.data, res.strides[0], x.shape[0], den_default, repeats
        )

    def secant_loop_scalar(self, x: np.ndarray, res: np.ndarray, repeats: int, den_default: float = 0.0) -> int:
        return self._scalar(
            x.ctypes.data, x.strides[0], res.ctypes.data, res.strides[0], x.shape[0], den_default, repeats
        )

    def secant_loop_path(
        self, path: str, gather: bool, x: np.ndarray, res: np.ndarray, repeats: int, den_default: float = 0.0
    ) -> int:
        """The lane loop of one vector path itself (table read by rows, or by gathers), without secant_loop's checks."""
        ns = self._path_loop(
            path.encode(),
            int(gather),
            x.ctypes.data,
            x.strides[0],
            res.ctypes.data,
            res.strides[0],
            x.shape[0],
            den_default,
            repeats,
        )
        if ns < 0:
            raise ValueError(f"this CPU does not run the {path} path")
        return ns

    def copy(self, x: np.ndarray, res: np.ndarray, repeats: int) -> int:
        return self._copy(x.ctypes.data, x.strides[0], res.ctypes.data, res.strides[0], x.shape[0], repeats)


def find_floor(explicit: str | None) -> Path | None:
    if explicit:
        return Path(explicit)
    if os.environ.get("OSTREL_BENCH_FLOOR"):
        return Path(os.environ["OSTREL_BENCH_FLOOR"])
    for suffix in (".so", ".dylib", ".dll"):
        candidate = REPO / "build" / "bench" / f"ostrel_bench_floor{suffix}"
        if candidate.exists():
            return candidate
    return None


# --- contenders -----------------------------------------------------------------


@dataclass
class Data:
    """The arrays of one size, shared by every contender."""

    n: int
    x: np.ndarray  # contiguous
    xs: np.ndarray  # every second item of a larger array: stride 16 bytes
    out: np.ndarray  # the floors' result memory, reused: warm
    outs: np.ndarray

    def source(self, layout: str) -> np.ndarray:
        return self.x if layout == "contiguous" else self.xs


@dataclass
class Contender:
    key: str
    label: str
    role: str  # function | python | user | floor
    layout: str  # contiguous | strided | any
    stmt: str | None = None  # a Python statement, timed by timeit
    native: Callable[[Data, int], int] | None = None  # a C++ floor: (data, repeats) -> ns
    max_n: int | None = None
    min_n: int = 0
    results: dict = field(default_factory=dict)

    def runs_at(self, n: int) -> bool:
        return n >= self.min_n and (self.max_n is None or n <= self.max_n)


def make_contenders(floor: Floor | None, py_loop_cap: int) -> list[Contender]:
    c = []
    for layout in ("contiguous", "strided"):
        tag = "" if layout == "contiguous" else " [strided]"
        v = "x" if layout == "contiguous" else "xs"
        c.append(Contender(f"sech_cy_0{tag}", f"sech_cy_0(x){tag}", "function", layout, f"sech_cy_0({v})"))
    c += [
        Contender("sech_cy", "sech_cy(x)", "function", "contiguous", "sech_cy(x)"),
        Contender(
            "quasi_sech_cy",
            f"quasi_sech_cy(x, {PEAK_WIDTH}, {PEAK_STEEPNESS})",
            "function",
            "contiguous",
            "quasi_sech_cy(x, w, p)",
        ),
        Contender("py sech_cy", "Python: sech_cy (same NumPy calls)", "python", "contiguous", "py_sech_cy(x)"),
        Contender(
            "py quasi_sech_cy",
            "Python: quasi_sech_cy (same NumPy calls)",
            "python",
            "contiguous",
            "py_quasi_sech_cy(x, w, p)",
        ),
        Contender(
            "py sech_cy_0",
            "Python: sech_cy_0 loop, math.exp",
            "python",
            "contiguous",
            "py_sech_cy_0(x)",
            max_n=py_loop_cap,
        ),
    ]
    for layout in ("contiguous", "strided"):
        tag = "" if layout == "contiguous" else " [strided]"
        v = "x" if layout == "contiguous" else "xs"
        c += [
            Contender(f"1/cosh{tag}", f"1/np.cosh(x){tag}", "user", layout, f"1/np.cosh({v})"),
            Contender(
                f"2/(exp+exp){tag}", f"2/(np.exp(x)+np.exp(-x)){tag}", "user", layout, f"2/(np.exp({v})+np.exp(-{v}))"
            ),
        ]
    if floor is not None:
        for layout in ("contiguous", "strided"):
            tag = "" if layout == "contiguous" else " [strided]"

            def loop(d: Data, k: int, layout=layout) -> int:
                return floor.secant_loop(d.source(layout), d.out if layout == "contiguous" else d.outs, k)

            def loop_fresh(d: Data, k: int, layout=layout) -> int:
                # np.empty outside the timed region, its pages first touched inside it;
                # each result is dropped before the next is made, as a caller of sech_cy_0 does
                total = 0
                for _ in range(k):
                    res = np.empty(d.n, dtype=np.float64)
                    total += floor.secant_loop(d.source(layout), res, 1)
                    del res
                return total

            def scalar(d: Data, k: int, layout=layout) -> int:
                return floor.secant_loop_scalar(d.source(layout), d.out if layout == "contiguous" else d.outs, k)

            def copy(d: Data, k: int, layout=layout) -> int:
                return floor.copy(d.source(layout), d.out if layout == "contiguous" else d.outs, k)

            c += [
                Contender(
                    f"C++ loop{tag}", f"C++ loop (secant_loop, {floor.exp_path}){tag}", "floor", layout, native=loop
                ),
                Contender(f"C++ scalar loop{tag}", f"C++ scalar loop (libm exp){tag}", "floor", layout, native=scalar),
                Contender(
                    f"C++ loop, fresh result{tag}",
                    f"C++ loop into a fresh np.empty{tag}",
                    "floor",
                    layout,
                    native=loop_fresh,
                    min_n=10**4,
                ),
                Contender(f"copy{tag}", f"C++ copy of the items{tag}", "floor", layout, native=copy),
            ]
            for path in floor.vector_paths:
                for gather in (False, True):
                    read = "gathers" if gather else "rows"

                    def path_loop(d: Data, k: int, layout=layout, path=path, gather=gather) -> int:
                        out = d.out if layout == "contiguous" else d.outs
                        return floor.secant_loop_path(path, gather, d.source(layout), out, k)

                    c.append(
                        Contender(
                            f"C++ {path} loop, {read}{tag}",
                            f"C++ {path} lanes, table by {read}{tag}",
                            "floor",
                            layout,
                            native=path_loop,
                        )
                    )
    c.append(Contender("np.empty", "np.empty(n, dtype=np.float64)", "floor", "any", "np.empty(n, dtype=np.float64)"))
    return c


# --- measuring ------------------------------------------------------------------


def make_measure(cont: Contender, data: Data, env: dict) -> Callable[[int], float]:
    """A function of a repeat count k that returns the seconds per call, measured over k calls."""
    if cont.native is not None:
        return lambda k: cont.native(data, k) / 1e9 / k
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


def make_data(n: int) -> Data:
    rng = np.random.default_rng(SEED + n)
    x = rng.uniform(-10.0, 10.0, n)
    base = rng.uniform(-10.0, 10.0, 2 * n)
    xs = base[::2]
    return Data(n, x, xs, np.empty(n), np.empty(n))


def check_results(data: Data, env: dict, floor: Floor | None, py_loop_cap: int) -> list[str]:
    """sech_cy_0 bit for bit against the C library's exp: the C++ loop, and Python's math.exp loop."""
    problems = []
    for layout in ("contiguous", "strided"):
        src = data.source(layout)
        got = ext.sech_cy_0(src)
        if floor is not None:
            want = np.empty(data.n)
            floor.secant_loop(src, want, 1)
            if got.tobytes() != want.tobytes():
                problems.append(f"n={data.n} {layout}: sech_cy_0 differs from the C++ loop")
            floor.secant_loop_scalar(src, want, 1)
            if got.tobytes() != want.tobytes():
                problems.append(f"n={data.n} {layout}: sech_cy_0 differs from the scalar C++ loop")
            for path in floor.vector_paths:
                for gather in (False, True):
                    floor.secant_loop_path(path, gather, src, want, 1)
                    if got.tobytes() != want.tobytes():
                        read = "gathers" if gather else "rows"
                        problems.append(f"n={data.n} {layout}: sech_cy_0 differs from the {path} lanes by {read}")
        if data.n <= py_loop_cap and got.tobytes() != env["py_sech_cy_0"](src).tobytes():
            problems.append(f"n={data.n} {layout}: sech_cy_0 differs from the math.exp loop")
    return problems


def run_size(n: int, contenders: list[Contender], py: dict, floor: Floor | None, args) -> list[str]:
    data = make_data(n)
    env = {
        "np": np,
        "x": data.x,
        "xs": data.xs,
        "n": n,
        "w": PEAK_WIDTH,
        "p": PEAK_STEEPNESS,
        "sech_cy": ext.sech_cy,
        "sech_cy_0": ext.sech_cy_0,
        "quasi_sech_cy": ext.quasi_sech_cy,
        "py_sech_cy": py["sech_cy"],
        "py_sech_cy_0": py["sech_cy_0"],
        "py_quasi_sech_cy": py["quasi_sech_cy"],
    }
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


# --- ratios and targets --------------------------------------------------------


def best_gap(times: list[float]) -> float:
    """How well a minimum is pinned down: the relative gap between the two smallest measurements."""
    low = sorted(times)[:2]
    return (low[1] - low[0]) / low[0] if len(low) == 2 else 1.0


def ratio(a: Contender, b: Contender, n: int) -> dict | None:
    """a's time over b's: the ratio of the minima, with its noise (the two minima's uncertainties added)."""
    if n not in a.results or n not in b.results:
        return None
    ra, rb = a.results[n], b.results[n]
    paired = [x / y for x, y in zip(ra["seconds_per_call"], rb["seconds_per_call"], strict=True)]
    noise = max(NOISE_FLOOR, best_gap(ra["seconds_per_call"]) + best_gap(rb["seconds_per_call"]))
    return {
        "of_minima": ra["min"] / rb["min"],
        "of_p10": ra["p10"] / rb["p10"],
        "median_paired": statistics.median(paired),
        "noise": noise,
    }


def peers_of(f: Contender, contenders: list[Contender]) -> list[Contender]:
    """The contenders that a function is compared with: same layout, and not itself."""
    if f.key.startswith("sech_cy_0"):
        same = ["py sech_cy_0"]
    elif f.key == "sech_cy":
        same = ["py sech_cy"]
    else:
        same = ["py quasi_sech_cy"]
    out = [c for c in contenders if c.key in same and c.layout in (f.layout, "any")]
    if f.key != "quasi_sech_cy":
        out += [c for c in contenders if c.role == "user" and c.layout == f.layout]
    out += [c for c in contenders if c.role == "floor" and c.layout in (f.layout, "any")]
    return out


def evaluate_targets(by_key: dict[str, Contender], sizes: list[int], memory: bool) -> list[dict]:
    targets = []

    def add(name, n, value, limit, holds, detail=""):
        targets.append(
            {
                "target": name,
                "n": n,
                "value": value,
                "limit": limit,
                "holds": None if value is None else holds,
                "detail": detail,
            }
        )

    for key, floor_key in (
        ("sech_cy_0", "C++ loop"),
        ("sech_cy_0 [strided]", "C++ loop [strided]"),
        ("sech_cy_0", "C++ loop, fresh result"),
        ("sech_cy_0 [strided]", "C++ loop, fresh result [strided]"),
    ):
        for n in LOOP_FLOOR_SIZES:
            if n not in sizes:
                continue
            r = ratio(by_key[key], by_key[floor_key], n) if floor_key in by_key else None
            value = None if r is None else r["of_minima"]
            fresh = "fresh" in floor_key
            add(
                f"{key} / {floor_key} <= {LOOP_FLOOR_LIMIT}" + (" (for comparison)" if fresh else ""),
                n,
                value,
                LOOP_FLOOR_LIMIT,
                value is not None and value <= LOOP_FLOOR_LIMIT,
                "C++ floor not built"
                if r is None
                else "the loop writing memory fresh from np.empty, as sech_cy_0's result is"
                if fresh
                else "",
            )

    def limit_target(key, peer_key, n, limit, detail=""):
        if n not in sizes or peer_key not in by_key:
            return
        r = ratio(by_key[key], by_key[peer_key], n)
        if r is None:
            return
        add(
            f"{key} / {peer_key} <= {limit}",
            n,
            r["of_minima"],
            limit,
            r["of_minima"] <= limit,
            f"10th percentiles: {r['of_p10']:.3f}" + (f"; {detail}" if detail else ""),
        )

    limit_target(
        "sech_cy_0", "C++ scalar loop", 10**7, SCALAR_FLOOR_LIMIT, "the scalar loop is the floor of today's exp"
    )
    for n in COSH_SIZES:
        limit_target("sech_cy_0", "1/cosh", n, COSH_LIMIT)
    for key, peer in (("sech_cy", "py sech_cy"), ("quasi_sech_cy", "py quasi_sech_cy")):
        for n in sizes:
            limit = next((lim for top, lim in SAME_CALLS_LIMITS if n <= top), None)
            if limit is not None and (n <= SAME_CALLS_LIMITS[0][0] or n == SAME_CALLS_LIMITS[1][0]):
                limit_target(key, peer, n, limit)
            mine, theirs = by_key[key].results[n], by_key[peer].results[n]
            add(
                f"{key}: page faults per call <= those of {peer}",
                n,
                mine["page_faults_per_call"],
                theirs["page_faults_per_call"],
                mine["page_faults_per_call"] <= theirs["page_faults_per_call"],
                f"{peer}: {theirs['page_faults_per_call']:.1f}",
            )
    flat = [n for n in FLAT_SIZES if n in sizes]
    if len(flat) >= 2:
        listing = {"sech_cy": "py sech_cy", "quasi_sech_cy": "py quasi_sech_cy"}
        for key in ("sech_cy_0", "sech_cy_0 [strided]", "sech_cy", "quasi_sech_cy"):
            per = [by_key[key].results[n]["ns_per_element"] for n in flat]
            spread = max(per) / min(per)
            detail = "ns/element " + " / ".join(f"{v:.3g}" for v in per)
            if key in listing:
                ref = [by_key[listing[key]].results[n]["ns_per_element"] for n in flat]
                detail += "; the Python listing: " + " / ".join(f"{v:.3g}" for v in ref)
            add(
                f"{key}: ns/element flat over n = {', '.join(size_label(n) for n in flat)} (largest / smallest)",
                None,
                spread,
                FLAT_LIMIT,
                spread <= FLAT_LIMIT,
                detail,
            )
    if memory:
        for n in sizes:
            mine, empty = by_key["sech_cy_0"].results[n], by_key["np.empty"].results[n]
            transient = mine["peak_bytes"] - mine["result_bytes"]
            allowed = 0 if n <= SMALL_INT_LIMIT else sys.getsizeof(n)
            add(
                "sech_cy_0 allocates nothing beyond its result and the int n (peak minus what the result holds, bytes)",
                n,
                transient,
                allowed,
                transient <= allowed,
                f"the result holds {mine['result_bytes']} B, {mine['result_bytes'] - empty['result_bytes']} B "
                "more than np.empty's array; n is boxed for np.empty, a new int above 256",
            )
    return targets


def evaluate_path_targets(by_key: dict[str, Contender], sizes: list[int], exp_path: str, vector_paths) -> list[dict]:
    """The targets of PATH_TARGETS for the path in use, and each vector path's lanes against the scalar loop."""
    rows = []
    for key, peer, n, limits in PATH_TARGETS:
        r = ratio(by_key[key], by_key[peer], n) if n in sizes and peer in by_key else None
        limit = limits.get(exp_path)
        rows.append(
            {
                "function": key,
                "peer": peer,
                "n": n,
                "limits": {path: limits.get(path) for path in VECTOR_PATHS},
                "path": exp_path,
                "value": None if r is None else r["of_minima"],
                "limit": limit,
                "holds": None if r is None or limit is None else r["of_minima"] <= limit,
            }
        )
    for path in vector_paths:
        key = f"C++ {path} loop, rows"
        limit = PATH_TARGETS[0][3][path]
        r = ratio(by_key[key], by_key["C++ scalar loop"], PATH_LOOP_SIZE) if PATH_LOOP_SIZE in sizes else None
        rows.append(
            {
                "function": key,
                "peer": "C++ scalar loop",
                "n": PATH_LOOP_SIZE,
                "limits": {p: (limit if p == path else None) for p in VECTOR_PATHS},
                "path": path,
                "value": None if r is None else r["of_minima"],
                "limit": limit,
                "holds": None if r is None else r["of_minima"] <= limit,
            }
        )
    return rows


# --- reporting ------------------------------------------------------------------


def size_label(n: int) -> str:
    if n >= 10**4 and n == 10 ** round(math.log10(n)):
        return f"10^{round(math.log10(n))}"
    return str(n)


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def fmt_bytes(b: int) -> str:
    for unit, scale in (("MiB", 2**20), ("KiB", 2**10)):
        if abs(b) >= scale:
            return f"{b / scale:.3g} {unit}"
    return f"{b} B"


def table(header: list[str], rows: list[list[str]]) -> str:
    rule = "|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|"
    lines = ["| " + " | ".join(header) + " |", rule]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def machine_info(floor: Floor | None, clocks: dict[int, float]) -> dict:
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    libc = platform.libc_ver()
    cpuinfo_mhz = None
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("cpu MHz"):
                cpuinfo_mhz = float(line.split(":", 1)[1])
                break
    except (OSError, ValueError):
        pass
    return {
        "cpu": cpu,
        "logical_cpus": os.cpu_count(),
        "python": sys.version.split()[0],
        "numpy": np.__version__,
        "libc": " ".join(libc) if libc[0] else "",
        "platform": platform.platform(),
        "module": ext.__file__,
        "floor_library": str(floor.path) if floor else None,
        "exp_path": floor.exp_path if floor else "unknown (the floor library, which names it, is not built)",
        "vector_paths": floor.vector_paths if floor else [],
        # cycles per element are ns per element times the clock of their size; empty where it is not known
        "clock_hz": {str(n): hz for n, hz in clocks.items()},
        "clock_source": "a chain of dependent integer adds, one cycle each, timed in C++ before and after each size"
        if clocks
        else None,
        "cpuinfo_mhz": cpuinfo_mhz,
    }


def report(contenders, sizes, targets, path_targets, problems, info, args) -> str:
    out = []
    out.append(
        f"CPU: {info['cpu']} ({info['logical_cpus']} logical CPUs); Python {info['python']}, "
        f"NumPy {info['numpy']}, {info['libc']}"
    )
    out.append(
        f"{args.rounds} rounds, each measurement at least {fmt_time(args.min_time)}; "
        "figures are minima over the rounds unless said otherwise."
    )
    out.append(
        f"exp path of sech_cy_0: {info['exp_path']}; vector paths that this CPU runs: "
        + (", ".join(info["vector_paths"]) or "none")
    )
    clocks = {int(n): hz for n, hz in info["clock_hz"].items()}
    if clocks:
        mhz = f"; /proc/cpuinfo says {info['cpuinfo_mhz']:.0f} MHz" if info["cpuinfo_mhz"] else ""
        low, high = min(clocks.values()) / 1e9, max(clocks.values()) / 1e9
        out.append(f"core clock: {low:.3f} to {high:.3f} GHz over the sizes, from {info['clock_source']}{mhz}")
    else:
        out.append("core clock: not estimated; no cycles per element")
    cols = ["contender"] + [f"n={size_label(n)}" for n in sizes]

    def grid(cell):
        return [[c.label] + [cell(c, n) if n in c.results else "—" for n in sizes] for c in contenders]

    out += ["", "### Time per call (minimum)", "", table(cols, grid(lambda c, n: fmt_time(c.results[n]["min"])))]
    out += [
        "",
        "### Time per call (10th percentile)",
        "",
        table(cols, grid(lambda c, n: fmt_time(c.results[n]["p10"]))),
    ]
    out += [
        "",
        "### Page faults per call (minor faults, median over the rounds)",
        "",
        table(cols, grid(lambda c, n: f"{c.results[n]['page_faults_per_call']:.3g}")),
    ]
    out += [
        "",
        "### Nanoseconds per element",
        "",
        table(cols, grid(lambda c, n: f"{c.results[n]['ns_per_element']:.3g}")),
    ]
    if clocks:
        out += [
            "",
            "### Cycles per element (nanoseconds per element times the clock measured around each size)",
            "",
            table(
                ["contender"] + [f"n={size_label(n)}, {clocks[n] / 1e9:.2f} GHz" for n in sizes],
                grid(lambda c, n: f"{c.results[n]['ns_per_element'] * clocks[n] / 1e9:.3g}"),
            ),
        ]
    if not args.no_memory:
        mem = [c for c in contenders if c.stmt is not None]
        rows = [
            [c.label] + [fmt_bytes(c.results[n]["peak_bytes"]) if n in c.results else "—" for n in sizes] for c in mem
        ]
        out += ["", "### Peak memory of one call (tracemalloc)", "", table(cols, rows)]
    rows = []
    for f in (c for c in contenders if c.role == "function"):
        for p in peers_of(f, contenders):
            cells = []
            for n in sizes:
                r = ratio(f, p, n)
                cells.append("—" if r is None else f"{r['of_minima']:.3f} ({r['of_p10']:.3f})")
            rows.append([f"{f.label} / {p.label}"] + cells)
    out += [
        "",
        "### Ratios (time of the function / time of the peer or floor, minima and in parentheses 10th percentiles;"
        " below 1: the function is faster)",
        "",
        table(["ratio"] + cols[1:], rows),
    ]
    rows = []
    for t in targets:
        value = (
            "not measured"
            if t["value"] is None
            else (f"{t['value']:.3f}" if isinstance(t["value"], float) else str(t["value"]))
        )
        verdict = "—" if t["holds"] is None else ("holds" if t["holds"] else "MISSED")
        rows.append([t["target"], "" if t["n"] is None else size_label(t["n"]), value, verdict, t["detail"]])
    out += ["", "### Targets", "", table(["target", "n", "measured", "verdict", "detail"], rows)]
    rows = []
    for t in path_targets:
        limits = ["—" if t["limits"][p] is None else f"<= {t['limits'][p]:.2f}" for p in VECTOR_PATHS]
        measured = "not measured" if t["value"] is None else f"{t['value']:.3f}"
        verdict = (
            "no target on this path"
            if t["limit"] is None
            else "—"
            if t["holds"] is None
            else ("holds" if t["holds"] else "MISSED")
        )
        rows.append([f"{t['function']} / {t['peer']}", size_label(t["n"]), *limits, t["path"], measured, verdict])
    out += [
        "",
        "### Targets by exp path (ratios of minima)",
        "",
        table(["ratio", "n", "avx512 path", "avx2_fma path", "measured on", "ratio", "verdict"], rows),
    ]
    out += [
        "",
        "sech_cy_0 is bit-identical to the C library's exp (the chosen and the scalar C++ loop, each vector path's"
        " lanes by rows and by gathers, the math.exp loop): "
        + ("yes" if not problems else "NO: " + "; ".join(problems)),
    ]
    return "\n".join(out)


def parse_sizes(text: str) -> list[int]:
    sizes = []
    for part in text.split(","):
        value = float(part)
        if value != int(value) or value < 1:
            raise argparse.ArgumentTypeError(f"not a size: {part}")
        sizes.append(int(value))
    return sizes


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smoke run: small sizes, few short rounds")
    parser.add_argument("--sizes", type=parse_sizes, help="comma-separated sizes, e.g. 1,100,1e4,1e6")
    parser.add_argument("--rounds", type=int, help="measurements per contender and size")
    parser.add_argument("--min-time", type=float, help="least seconds per measurement")
    parser.add_argument("--py-loop-cap", type=int, help="largest n for the Python loop of sech_cy_0")
    parser.add_argument("--json", metavar="PATH", help="also write the results as JSON")
    parser.add_argument("--floor", metavar="PATH", help="the floor library (default: build/bench/)")
    parser.add_argument("--no-memory", action="store_true", help="skip the tracemalloc pass")
    parser.add_argument("--check", action="store_true", help="exit with status 1 when a target is missed")
    parser.add_argument("--cpu", type=int, help="pin the process to this CPU")
    args = parser.parse_args(argv)
    sizes = args.sizes or list(QUICK_SIZES if args.quick else FULL_SIZES)
    args.clocks = {}
    args.rounds = args.rounds or (5 if args.quick else 100)
    args.min_time = args.min_time or (0.004 if args.quick else 0.005)
    args.py_loop_cap = args.py_loop_cap if args.py_loop_cap is not None else (100 if args.quick else 10**4)

    if not ext.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        print(f"warning: the module was imported from {ext.__file__}, not from a built extension", file=sys.stderr)
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    # The package's directory, not the extension's: an editable install keeps
    # the extension apart from the sources.
    listing = Path(package.__file__).with_name("quasi_sech_cy.pysrc")
    py = runpy.run_path(str(listing))
    floor_path = find_floor(args.floor)
    floor = Floor(floor_path) if floor_path is not None and floor_path.exists() else None
    if floor_path is not None and floor is None:
        print(f"warning: no floor library at {floor_path}", file=sys.stderr)

    contenders = make_contenders(floor, args.py_loop_cap)
    by_key = {c.key: c for c in contenders}
    problems = []
    started = time.perf_counter()
    for n in sizes:
        print(f"n = {size_label(n)} ...", file=sys.stderr, flush=True)
        problems += run_size(n, contenders, py, floor, args)
    elapsed = time.perf_counter() - started
    targets = evaluate_targets(by_key, sizes, not args.no_memory)
    info = machine_info(floor, args.clocks)
    path_targets = evaluate_path_targets(by_key, sizes, info["exp_path"], info["vector_paths"])
    print(report(contenders, sizes, targets, path_targets, problems, info, args))
    print(f"\n(measured in {elapsed:.0f} s)")
    if args.json:
        doc = {
            "machine": info,
            "config": {
                "sizes": sizes,
                "rounds": args.rounds,
                "min_time": args.min_time,
                "py_loop_cap": args.py_loop_cap,
                "seed": SEED,
                "quasi_sech_cy": {"peak_width": PEAK_WIDTH, "peak_steepness": PEAK_STEEPNESS},
            },
            "contenders": [
                {
                    "key": c.key,
                    "label": c.label,
                    "role": c.role,
                    "layout": c.layout,
                    "statement": c.stmt,
                    "results": {str(n): r for n, r in c.results.items()},
                }
                for c in contenders
            ],
            "ratios": [
                {"function": f.key, "peer": p.key, "n": n, **r}
                for f in contenders
                if f.role == "function"
                for p in peers_of(f, contenders)
                for n in sizes
                if (r := ratio(f, p, n)) is not None
            ],
            "targets": targets,
            "path_targets": path_targets,
            "bit_identical": not problems,
            "problems": problems,
            "seconds": elapsed,
        }
        Path(args.json).write_text(json.dumps(doc, indent=1, ensure_ascii=False) + "\n")
    if problems:
        return 1
    if args.check and any(t["holds"] is False for t in targets + path_targets):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
