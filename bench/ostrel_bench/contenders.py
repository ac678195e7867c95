"""What is timed: the module's functions, their Python peers, what users write instead, and the C++ floors.

A contender is one row of the tables below. A statement row is Python, timed
by timeit in the namespace of `statement_env`; a floor row is a C++ loop of
the floor library, which times itself. A row made `per_layout` is timed on
the contiguous items and again on every second item of a larger array
(`[strided]` after its key and label, `{x}` in its statement naming the
layout's input).
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field, replace

import numpy as np

from morvane.pellix.ostrel import quasi_sech_cy as ext

from .floor import Floor

SEED = 20240611
PEAK_WIDTH, PEAK_STEEPNESS = 0.5, 2.0  # quasi_sech_cy's parameters: (x * 0.5) ** 2.0

# The inputs of every size, drawn in this order from one generator seeded by
# the size: each name is bound in the statements' namespace.
INPUTS: dict[str, Callable[[np.random.Generator, int], np.ndarray]] = {
    "x": lambda rng, n: rng.uniform(-10.0, 10.0, n),  # contiguous
    "xs": lambda rng, n: rng.uniform(-10.0, 10.0, 2 * n)[::2],  # every second item: stride 16 bytes
}


@dataclass(frozen=True)
class Layout:
    name: str
    tag: str  # after a per-layout row's key and label
    input: str  # the name of its input in INPUTS


CONTIGUOUS = Layout("contiguous", "", "x")
STRIDED = Layout("strided", " [strided]", "xs")
LAYOUTS = {layout.name: layout for layout in (CONTIGUOUS, STRIDED)}


@dataclass
class Data:
    """The arrays of one size, shared by every contender."""

    n: int
    inputs: dict[str, np.ndarray]
    # the floors' result memory by layout, reused: warm
    out: dict[str, np.ndarray]

    def source(self, layout: str) -> np.ndarray:
        return self.inputs[LAYOUTS[layout].input]

    def result(self, layout: str) -> np.ndarray:
        return self.out[layout]


def make_data(n: int) -> Data:
    rng = np.random.default_rng(SEED + n)
    inputs = {name: draw(rng, n) for name, draw in INPUTS.items()}
    return Data(n, inputs, {name: np.empty(n) for name in LAYOUTS})


def statement_env(data: Data, py: dict) -> dict:
    """The namespace of the statement rows at one size; py is the Python listing's namespace."""
    return {
        "np": np,
        **data.inputs,
        "n": data.n,
        "w": PEAK_WIDTH,
        "p": PEAK_STEEPNESS,
        "sech_cy": ext.sech_cy,
        "sech_cy_0": ext.sech_cy_0,
        "quasi_sech_cy": ext.quasi_sech_cy,
        "py_sech_cy": py["sech_cy"],
        "py_sech_cy_0": py["sech_cy_0"],
        "py_quasi_sech_cy": py["quasi_sech_cy"],
    }


# A C++ floor: (items, result memory, repeats) -> nanoseconds for all repeats.
Native = Callable[[np.ndarray, np.ndarray, int], int]


@dataclass
class Contender:
    key: str
    label: str
    role: str  # function | python | user | floor
    layout: str = CONTIGUOUS.name  # contiguous | strided | any
    stmt: str | None = None  # a Python statement, timed by timeit
    native: Native | None = None  # a C++ floor
    max_n: int | None = None
    min_n: int = 0
    results: dict = field(default_factory=dict)

    def runs_at(self, n: int) -> bool:
        return n >= self.min_n and (self.max_n is None or n <= self.max_n)


def per_layout(*rows: Contender) -> list[Contender]:
    """Each row on each layout, the layouts outermost."""
    return [
        replace(
            row,
            key=row.key + layout.tag,
            label=row.label + layout.tag,
            layout=layout.name,
            stmt=None if row.stmt is None else row.stmt.format(x=layout.input),
        )
        for layout in LAYOUTS.values()
        for row in rows
    ]


def floor_rows(floor: Floor) -> list[Contender]:
    def fresh(x: np.ndarray, out: np.ndarray, k: int) -> int:
        # np.empty outside the timed region, its pages first touched inside it;
        # each result is dropped before the next is made, as a caller of sech_cy_0 does
        total = 0
        for _ in range(k):
            res = np.empty(x.shape[0], dtype=np.float64)
            total += floor.secant_loop(x, res, 1)
            del res
        return total

    def lanes(path: str, gather: bool) -> Native:
        return lambda x, out, k: floor.secant_loop_path(path, gather, x, out, k)

    rows = [
        Contender("C++ loop", f"C++ loop (secant_loop, {floor.exp_path})", "floor", native=floor.secant_loop),
        Contender("C++ scalar loop", "C++ scalar loop (libm exp)", "floor", native=floor.secant_loop_scalar),
        Contender("C++ loop, fresh result", "C++ loop into a fresh np.empty", "floor", native=fresh, min_n=10**4),
        Contender("copy", "C++ copy of the items", "floor", native=floor.copy),
    ]
    for path in floor.vector_paths:
        for gather, read in ((False, "rows"), (True, "gathers")):
            rows.append(
                Contender(
                    f"C++ {path} loop, {read}",
                    f"C++ {path} lanes, table by {read}",
                    "floor",
                    native=lanes(path, gather),
                )
            )
    return rows


def make_contenders(floor: Floor | None, py_loop_cap: int) -> list[Contender]:
    """Every contender, in the order of the report's tables."""
    return [
        *per_layout(Contender("sech_cy_0", "sech_cy_0(x)", "function", stmt="sech_cy_0({x})")),
        Contender("sech_cy", "sech_cy(x)", "function", stmt="sech_cy(x)"),
        Contender(
            "quasi_sech_cy",
            f"quasi_sech_cy(x, {PEAK_WIDTH}, {PEAK_STEEPNESS})",
            "function",
            stmt="quasi_sech_cy(x, w, p)",
        ),
        Contender("py sech_cy", "Python: sech_cy (same NumPy calls)", "python", stmt="py_sech_cy(x)"),
        Contender(
            "py quasi_sech_cy", "Python: quasi_sech_cy (same NumPy calls)", "python", stmt="py_quasi_sech_cy(x, w, p)"
        ),
        Contender(
            "py sech_cy_0", "Python: sech_cy_0 loop, math.exp", "python", stmt="py_sech_cy_0(x)", max_n=py_loop_cap
        ),
        *per_layout(
            Contender("1/cosh", "1/np.cosh(x)", "user", stmt="1/np.cosh({x})"),
            Contender("2/(exp+exp)", "2/(np.exp(x)+np.exp(-x))", "user", stmt="2/(np.exp({x})+np.exp(-{x}))"),
        ),
        *(per_layout(*floor_rows(floor)) if floor is not None else ()),
        Contender("np.empty", "np.empty(n, dtype=np.float64)", "floor", "any", "np.empty(n, dtype=np.float64)"),
    ]
