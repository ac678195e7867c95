"""Ratios between contenders, and the targets: one table, TARGETS, each row checked on this run's measurements.

Every target is checked on ratios of minima measured in this one run. A row
names its check, the function (a contender's key), the peer it is compared
with, the limit and the sizes at which it holds (None: every size measured);
a check turns a row into the report's rows. A row whose limit is a table by
exp path is reported among the targets by exp path.
"""

from __future__ import annotations

import math
import statistics
import sys
from collections.abc import Callable
from dataclasses import dataclass, field

from .contenders import SPECIAL_N, Contender


def size_label(n: int) -> str:
    if n >= 10**4 and n == 10 ** round(math.log10(n)):
        return f"10^{round(math.log10(n))}"
    return str(n)


NOISE_FLOOR = 0.01  # the least noise that a "within noise" comparison allows
VECTOR_PATHS = ("avx512", "avx2_fma")
# What sech_cy_0 may allocate beyond what its result holds: the int that it
# makes of n for np.empty, beyond CPython's cached small ints.
SMALL_INT_LIMIT = 256
FRESH = "the loop writing memory fresh from np.empty, as sech_cy_0's result is"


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


@dataclass(frozen=True)
class Run:
    """What the checks read: the contenders by key, the sizes measured and the exp paths.

    `exp_path` is the module's own choice, whose limits sech_cy_0's rows meet;
    `floor_exp_path` the floor library's, which its C++ loop rows run.
    """

    by_key: dict[str, Contender]
    sizes: list[int]
    exp_path: str
    vector_paths: list[str]
    floor_exp_path: str | None = None
    clocks: dict[int, float] = field(default_factory=dict)  # hertz around each size
    throughput_floor: dict[str, float] = field(default_factory=dict)  # cycles per element by vector path

    def measured(self, sizes: tuple[int, ...] | None) -> list[int]:
        return [n for n in self.sizes if sizes is None or n in sizes]

    def ratio(self, key: str, peer: str, n: int) -> dict | None:
        return ratio(self.by_key[key], self.by_key[peer], n) if peer in self.by_key else None


Check = Callable[["Target", Run], list[dict]]


@dataclass(frozen=True)
class Target:
    check: Check
    function: str
    peer: str | None = None
    limit: float | Callable[[int], float | None] | dict[str, float] | None = None
    sizes: tuple[int, ...] | None = None
    detail: str = ""
    on: str | None = None  # a vector path's own row: checked where this CPU runs that path

    @property
    def by_path(self) -> bool:
        return isinstance(self.limit, dict)


def row(name: str, n: int | None, value, limit, holds: bool, detail: str = "") -> dict:
    return {
        "target": name,
        "n": n,
        "value": value,
        "limit": limit,
        "holds": None if value is None else holds,
        "detail": detail,
    }


def floor_ratio(t: Target, run: Run, comparison: bool = False) -> list[dict]:
    """The function over a C++ floor, reported at each of its sizes measured even when the floor is not built."""
    out = []
    for n in run.measured(t.sizes):
        r = run.ratio(t.function, t.peer, n)
        value = None if r is None else r["of_minima"]
        detail = "C++ floor not built" if r is None else t.detail
        name = f"{t.function} / {t.peer} <= {t.limit}" + (" (for comparison)" if comparison else "")
        out.append(row(name, n, value, t.limit, value is not None and value <= t.limit, detail))
    return out


def floor_for_comparison(t: Target, run: Run) -> list[dict]:
    """floor_ratio, named as shown for comparison."""
    return floor_ratio(t, run, comparison=True)


def _limit_row(t: Target, run: Run, n: int, limit: float) -> list[dict]:
    r = run.ratio(t.function, t.peer, n)
    if r is None:
        return []
    detail = f"10th percentiles: {r['of_p10']:.3f}" + (f"; {t.detail}" if t.detail else "")
    return [row(f"{t.function} / {t.peer} <= {limit}", n, r["of_minima"], limit, r["of_minima"] <= limit, detail)]


def ratio_at_most(t: Target, run: Run) -> list[dict]:
    """The function over its peer, at each of the row's sizes measured."""
    return [line for n in run.measured(t.sizes) for line in _limit_row(t, run, n, t.limit)]


def same_calls(t: Target, run: Run) -> list[dict]:
    """A function against the same NumPy calls from Python: its time where the limit names one, and its page faults."""
    out = []
    for n in run.measured(t.sizes):
        limit = t.limit(n)
        if limit is not None:
            out += _limit_row(t, run, n, limit)
        mine, theirs = run.by_key[t.function].results[n], run.by_key[t.peer].results[n]
        out.append(
            row(
                f"{t.function}: page faults per call <= those of {t.peer}",
                n,
                mine["page_faults_per_call"],
                theirs["page_faults_per_call"],
                mine["page_faults_per_call"] <= theirs["page_faults_per_call"],
                f"{t.peer}: {theirs['page_faults_per_call']:.1f}",
            )
        )
    return out


def flat(t: Target, run: Run) -> list[dict]:
    """Nanoseconds per element over the row's sizes, largest over smallest, where two or more were measured."""
    sizes = run.measured(t.sizes)
    if len(sizes) < 2:
        return []
    per = [run.by_key[t.function].results[n]["ns_per_element"] for n in sizes]
    spread = max(per) / min(per)
    detail = "ns/element " + " / ".join(f"{v:.3g}" for v in per)
    if t.peer is not None:
        ref = [run.by_key[t.peer].results[n]["ns_per_element"] for n in sizes]
        detail += "; the Python listing: " + " / ".join(f"{v:.3g}" for v in ref)
    name = f"{t.function}: ns/element flat over n = {', '.join(size_label(n) for n in sizes)} (largest / smallest)"
    return [row(name, None, spread, t.limit, spread <= t.limit, detail)]


def allocates_nothing(t: Target, run: Run) -> list[dict]:
    """Peak memory of one call minus what its result holds: at most the int n, where memory was measured."""
    out = []
    for n in run.measured(t.sizes):
        mine, empty = run.by_key[t.function].results[n], run.by_key[t.peer].results[n]
        if "peak_bytes" not in mine:
            continue
        transient = mine["peak_bytes"] - mine["result_bytes"]
        allowed = 0 if n <= SMALL_INT_LIMIT else sys.getsizeof(n)
        out.append(
            row(
                f"{t.function} allocates nothing beyond its result and the int n"
                " (peak minus what the result holds, bytes)",
                n,
                transient,
                allowed,
                transient <= allowed,
                f"the result holds {mine['result_bytes']} B, {mine['result_bytes'] - empty['result_bytes']} B "
                "more than np.empty's array; n is boxed for np.empty, a new int above 256",
            )
        )
    return out


def path_ratio(t: Target, run: Run) -> list[dict]:
    """The function over its peer at one size, against the limit of the exp path in use (or of the row's own path)."""
    if t.on is not None and t.on not in run.vector_paths:
        return []
    (n,) = t.sizes
    path = t.on or run.exp_path
    r = run.ratio(t.function, t.peer, n) if n in run.sizes else None
    limit = t.limit.get(path)
    return [
        {
            "function": t.function,
            "peer": t.peer,
            "n": n,
            "limits": {p: t.limit.get(p) for p in VECTOR_PATHS},
            "path": path,
            "value": None if r is None else r["of_minima"],
            "limit": limit,
            "holds": None if r is None or limit is None else r["of_minima"] <= limit,
        }
    ]


def every_path(limit: float) -> dict[str, float]:
    return {"avx512": limit, "avx2_fma": limit, "scalar": limit}


def same_calls_limit(n: int) -> float | None:
    """sech_cy and quasi_sech_cy over the same calls from Python: 1 % up to n = 10^4, 2 % at 10^7."""
    return 1.01 if n <= 10**4 else 1.02 if n == 10**7 else None


LOOP_FLOOR = 1.05  # sech_cy_0 / the C++ loop it runs, at the large sizes
LARGE = (10**6, 10**7)
FLAT = (10**4, 10**6, 10**7)
FLAT_LIMIT = 1.10  # largest / smallest ns per element over FLAT
# A vector path's loop / the scalar loop: sech_cy_0's target, and each path's lanes' own.
OVER_SCALAR = {"avx512": 0.20, "avx2_fma": 0.30}
PATH_LOOP_SIZE = 10**6


def present_ratio(t: Target, run: Run) -> list[dict]:
    """ratio_at_most where both rows were made: a vector path's rows exist where this CPU runs it, the peak row's
    peer where lmfit is installed."""
    if t.function not in run.by_key or t.peer not in run.by_key:
        return []
    return ratio_at_most(t, run)


FIXED_COST_SIZES = (10, 100)
FIXED_COST_NS = 8.0  # secant_loop's bookkeeping per call over the bare lanes of its path


def fixed_cost(t: Target, run: Run) -> list[dict]:
    """Nanoseconds per call that the chosen loop (flags, the overlap test, the path's entry) adds to its lanes."""
    peer = f"C++ {run.floor_exp_path} loop, rows"
    if peer not in run.by_key:
        return []
    out = []
    for n in run.measured(t.sizes):
        mine, bare = run.by_key[t.function].results.get(n), run.by_key[peer].results.get(n)
        if mine is None or bare is None:
            continue
        cost = (mine["min"] - bare["min"]) * 1e9
        out.append(
            row(
                f"{t.function} - {peer}, ns per call <= {t.limit}",
                n,
                cost,
                t.limit,
                cost <= t.limit,
                f"minima {mine['min'] * 1e9:.1f} and {bare['min'] * 1e9:.1f} ns",
            )
        )
    return out


THROUGHPUT_FLOOR_LIMIT = 1.15  # a vector path's loop over its instruction-throughput floor


def near_throughput_floor(t: Target, run: Run) -> list[dict]:
    """A vector path's lanes in cycles per element over the synthetic loop of their instructions without
    dependences, where this CPU runs the path and the clock is known."""
    path = t.on
    floor = run.throughput_floor.get(path) if path else None
    if floor is None or t.function not in run.by_key:
        return []
    out = []
    for n in run.measured(t.sizes):
        result = run.by_key[t.function].results.get(n)
        if result is None or n not in run.clocks:
            continue
        cycles = result["ns_per_element"] * run.clocks[n] / 1e9
        value = cycles / floor
        out.append(
            row(
                f"{t.function} / {path} throughput floor <= {t.limit}",
                n,
                value,
                t.limit,
                value <= t.limit,
                f"{cycles:.2f} and {floor:.2f} cycles per element",
            )
        )
    return out


# sech_cy_0 on the special range over 1/np.cosh on the same items; the
# module's call on the path in use, and each vector path's lanes.
SPECIAL_OVER_COSH = {"x_wide": 0.50, "x_600": 0.50, "x_mid": 0.50}


def special_targets() -> tuple[Target, ...]:
    rows = []
    for name, limit in SPECIAL_OVER_COSH.items():
        rows.append(Target(present_ratio, f"sech_cy_0 {name}", f"1/cosh {name}", limit, (SPECIAL_N,)))
        rows += [
            Target(present_ratio, f"C++ {path} loop {name}", f"1/cosh {name}", limit, (SPECIAL_N,))
            for path in VECTOR_PATHS
        ]
    rows.append(Target(present_ratio, "sech_cy_0 x_holes", "sech_cy_0 x_plain", 1.10, (SPECIAL_N,)))
    rows += [
        Target(present_ratio, f"C++ {path} loop x_holes", f"C++ {path} loop x_plain", 1.10, (SPECIAL_N,))
        for path in VECTOR_PATHS
    ]
    rows.append(Target(present_ratio, "quasi_sech_peak 1.5", "lmfit gaussian", 0.70, (SPECIAL_N,)))
    rows.append(Target(present_ratio, "quasi_sech_peak 1.5", "quasi_sech_peak 1.0", 1.6, (SPECIAL_N,)))
    return tuple(rows)


TARGETS = (
    Target(floor_ratio, "sech_cy_0", "C++ loop", LOOP_FLOOR, LARGE),
    Target(floor_ratio, "sech_cy_0 [strided]", "C++ loop [strided]", LOOP_FLOOR, LARGE),
    Target(floor_for_comparison, "sech_cy_0", "C++ loop, fresh result", LOOP_FLOOR, LARGE, FRESH),
    Target(floor_for_comparison, "sech_cy_0 [strided]", "C++ loop, fresh result [strided]", LOOP_FLOOR, LARGE, FRESH),
    Target(
        ratio_at_most, "sech_cy_0", "C++ scalar loop", 0.35, (10**7,), "the scalar loop is the floor of today's exp"
    ),
    Target(ratio_at_most, "sech_cy_0", "1/cosh", 1.0, (1, 10)),
    Target(same_calls, "sech_cy", "py sech_cy", same_calls_limit),
    Target(same_calls, "quasi_sech_cy", "py quasi_sech_cy", same_calls_limit),
    Target(flat, "sech_cy_0", None, FLAT_LIMIT, FLAT),
    Target(flat, "sech_cy_0 [strided]", None, FLAT_LIMIT, FLAT),
    Target(flat, "sech_cy", "py sech_cy", FLAT_LIMIT, FLAT),
    Target(flat, "quasi_sech_cy", "py quasi_sech_cy", FLAT_LIMIT, FLAT),
    Target(allocates_nothing, "sech_cy_0", "np.empty"),
    # By exp path: a path without a limit has no target there (on the scalar
    # path sech_cy_0's loop is the scalar loop itself).
    Target(path_ratio, "sech_cy_0", "C++ scalar loop", OVER_SCALAR, (10**6,)),
    Target(path_ratio, "sech_cy_0", "1/cosh", {"avx512": 0.60, "avx2_fma": 0.45}, (10**4,)),
    Target(path_ratio, "sech_cy_0 [strided]", "1/cosh [strided]", {"avx512": 0.80, "avx2_fma": 0.60}, (10**4,)),
    Target(path_ratio, "sech_cy_0", "1/cosh", {"avx512": 0.80, "avx2_fma": 0.50}, (10**7,)),
    Target(path_ratio, "sech_cy_0", "1/cosh", {"avx512": 0.50, "avx2_fma": 0.50}, (100,)),
    Target(path_ratio, "sech_cy_0", "np.empty", every_path(1.35), (1,)),
    Target(path_ratio, "sech_cy_0", "py sech_cy_0", every_path(0.16), (10,)),
    Target(path_ratio, "sech_cy", "py sech_cy", every_path(1.05), (10,)),
    Target(path_ratio, "quasi_sech_cy", "py quasi_sech_cy", every_path(1.05), (10,)),
    Target(path_ratio, "sech_cy", "py sech_cy", every_path(1.02), (10**7,)),
    # each vector path's own lanes, read by rows, where this CPU runs it
    *(
        Target(
            path_ratio,
            f"C++ {path} loop, rows",
            "C++ scalar loop",
            {path: OVER_SCALAR[path]},
            (PATH_LOOP_SIZE,),
            on=path,
        )
        for path in VECTOR_PATHS
    ),
    *special_targets(),
    Target(fixed_cost, "C++ loop", None, FIXED_COST_NS, FIXED_COST_SIZES),
    *(
        Target(near_throughput_floor, f"C++ {path} loop, rows", None, THROUGHPUT_FLOOR_LIMIT, (10**4,), on=path)
        for path in VECTOR_PATHS
    ),
)


def evaluate(run: Run, targets=TARGETS) -> tuple[list[dict], list[dict]]:
    """The report's rows of the targets, and of the targets by exp path."""
    plain = [line for t in targets if not t.by_path for line in t.check(t, run)]
    by_path = [line for t in targets if t.by_path for line in t.check(t, run)]
    return plain, by_path
