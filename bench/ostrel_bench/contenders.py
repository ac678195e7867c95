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
from morvane.pellix.ostrel.peaks import quasi_sech_peak

from .floor import Floor

try:
    from lmfit.lineshapes import gaussian as lmfit_gaussian
except ImportError:  # the peak row's peer; its row is left out without it
    lmfit_gaussian = None

SEED = 20240611
PEAK_WIDTH, PEAK_STEEPNESS = 0.5, 2.0  # quasi_sech_cy's parameters: (x * 0.5) ** 2.0

# The size of the special-range and peak rows: the arrays below exist at it alone.
SPECIAL_N = 10**4
# A spectrum's axis, as the peak model meets it: 3,501 points, one peak at
# 1000 of width 0.2, most of whose powers |(x - 1000) * 0.2| ** 1.5 are >= 512.
PEAK_AXIS = np.arange(3501.0)
PEAK_AXIS_CENTER, PEAK_AXIS_WIDTH = 1000.0, 0.2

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


def special_inputs(rng: np.random.Generator, n: int) -> dict[str, np.ndarray]:
    """sech_cy_0's special range: large arguments, infinities and NaNs, and the ordinary array they replace items of."""
    plain = rng.uniform(-20.0, 20.0, n)
    holes = plain.copy()
    where = rng.choice(n, n // 100, replace=False)
    holes[where[0::3]], holes[where[1::3]], holes[where[2::3]] = np.inf, -np.inf, np.nan
    return {
        "x_wide": rng.uniform(-1000.0, 1000.0, n),
        "x_600": np.full(n, 600.0),
        "x_mid": rng.uniform(-600.0, 600.0, n),
        "x_holes": holes,
        "x_plain": plain,
    }


# key suffix (an input of special_inputs), the label of its x
SPECIAL_ROWS = {
    "x_wide": "uniform in [-1000, 1000]",
    "x_600": "600.0 everywhere",
    "x_mid": "uniform in [-600, 600]",
    "x_holes": "[-20, 20] with 1 % inf/NaN",
    "x_plain": "the same [-20, 20] without them",
}


def make_data(n: int) -> Data:
    rng = np.random.default_rng(SEED + n)
    inputs = {name: draw(rng, n) for name, draw in INPUTS.items()}
    if n == SPECIAL_N:
        # drawn after the others, which stay as they were
        inputs.update(special_inputs(rng, n))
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
        "axis": PEAK_AXIS,
        "quasi_sech_peak": quasi_sech_peak,
        "gaussian": lmfit_gaussian,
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
    input: str | None = None  # a floor's items by name in INPUTS or special_inputs, else its layout's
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
            # a dict of its own: replace() would hand every layout the row's one
            results={},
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


def special_rows(floor: Floor | None) -> list[Contender]:
    """sech_cy_0 on the special range against 1/np.cosh on the same items, each vector path's lanes where this CPU
    runs it, and the peak model on a spectrum's axis against lmfit's Gaussian and against itself at steepness 1."""
    # NumPy's cosh overflows on these items: its warning, not the arithmetic, would be timed.
    np.seterr(over="ignore", invalid="ignore")
    only = {"min_n": SPECIAL_N, "max_n": SPECIAL_N}
    rows = []
    for name, label in SPECIAL_ROWS.items():
        rows.append(
            Contender(f"sech_cy_0 {name}", f"sech_cy_0(x), x {label}", "special", stmt=f"sech_cy_0({name})", **only)
        )
        rows.append(
            Contender(f"1/cosh {name}", f"1/np.cosh(x), x {label}", "special", stmt=f"1/np.cosh({name})", **only)
        )
        for path in floor.vector_paths if floor is not None else ():
            rows.append(
                Contender(
                    f"C++ {path} loop {name}",
                    f"C++ {path} lanes, x {label}",
                    "special",
                    native=lambda x, out, k, path=path: floor.secant_loop_path(path, False, x, out, k),
                    input=name,
                    **only,
                )
            )
    peak = f"x = 0..3500, center {PEAK_AXIS_CENTER:g}, width {PEAK_AXIS_WIDTH:g}"
    for steepness in (1.5, 1.0):
        rows.append(
            Contender(
                f"quasi_sech_peak {steepness}",
                f"quasi_sech_peak(x, 1, 1000, 0.2, {steepness}), {peak}",
                "special",
                stmt=f"quasi_sech_peak(axis, 1.0, {PEAK_AXIS_CENTER}, {PEAK_AXIS_WIDTH}, {steepness})",
                **only,
            )
        )
    if lmfit_gaussian is not None:
        rows.append(
            Contender(
                "lmfit gaussian",
                "lmfit.lineshapes.gaussian(x, 1, 1000, 5), the same x",
                "special",
                stmt="gaussian(axis, 1.0, 1000.0, 5.0)",
                **only,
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
        *special_rows(floor),
    ]
