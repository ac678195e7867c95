#!/usr/bin/env python3
"""Times the vector lanes of two or more builds of the floor library against each other, in one process.

    python bench/compare_floors.py BEFORE.so AFTER.so [--copies 3] [--rounds 40] [--gated]

Build each library with `make bench` (build/bench/ostrel_bench_floor.so) and keep a copy of it before the
change. Every round times, on each array, each vector path's lanes (rows) of every library in turn, so that the
machine's drift falls on all of them alike. A library's speed can depend on where the pages of its file lie, so
each is timed as `--copies` copies of its file; the report gives, per array and path, the median over the copies
of each one's minimum in cycles per element, the spread over the copies, and each library's median over the
first's. With --gated each array is also timed through `secant_loop`, the dispatched loop with its flag work
(the rows labelled "gated").
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from ostrel_bench.floor import Floor


def arrays(n: int) -> dict[str, np.ndarray]:
    """The bench's kinds of items: ordinary, far, special, holes, and the peak model's powers on its axis."""
    rng = np.random.default_rng(1)
    plain = rng.uniform(-20.0, 20.0, n)
    holes = plain.copy()
    chosen = rng.random(n) < 0.01
    holes[chosen] = np.where(rng.random(int(chosen.sum())) < 0.5, np.inf, np.nan)
    axis = np.arange(3501.0)
    return {
        "uniform in [-20, 20]": plain,
        "600.0 everywhere": np.full(n, 600.0),
        "uniform in [-600, 600]": rng.uniform(-600.0, 600.0, n),
        "uniform in [-1000, 1000]": rng.uniform(-1000.0, 1000.0, n),
        "[-20, 20] with 1 % inf/NaN": holes,
        "peak powers, steepness 1.5": np.abs((axis - 1000.0) * 0.2) ** 1.5,
        "peak powers, steepness 1.0": np.abs((axis - 1000.0) * 0.2),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("libraries", nargs="+", type=Path, help="floor libraries, the first the reference")
    parser.add_argument("--copies", type=int, default=3, help="copies of each library's file (default 3)")
    parser.add_argument("--rounds", type=int, default=40, help="rounds over every library (default 40)")
    parser.add_argument("-n", type=int, default=10_000, help="items of the arrays (default 10^4)")
    parser.add_argument("--gated", action="store_true", help="time secant_loop itself too")
    args = parser.parse_args()
    if len(args.libraries) < 2 or args.copies < 1 or args.rounds < 1:
        parser.error("two libraries or more, and at least one copy and one round")
    repeats = max(1, 1_000_000 // args.n)
    with tempfile.TemporaryDirectory() as scratch:
        floors: list[tuple[int, Floor]] = []
        for copy in range(args.copies):
            for which, library in enumerate(args.libraries):
                path = Path(scratch) / f"{which}-{copy}-{library.name}"
                shutil.copyfile(library, path)
                floors.append((which, Floor(path)))
        hz = floors[0][1].clock_hz()
        unit = "cycles" if hz > 0 else "ns"
        scale = hz / 1e9 if hz > 0 else 1.0
        print(f"{unit} per element, n = {args.n}, {args.copies} copies of each library, {args.rounds} rounds")
        for name, x in arrays(args.n).items():
            res = np.empty_like(x)
            for path in floors[0][1].vector_paths + (["gated"] if args.gated else []):
                best = [float("inf")] * len(floors)
                for _ in range(args.rounds):
                    for i, (_, floor) in enumerate(floors):
                        if path == "gated":
                            elapsed = floor.secant_loop(x, res, repeats)
                        else:
                            elapsed = floor.secant_loop_path(path, False, x, res, repeats)
                        best[i] = min(best[i], elapsed / repeats / x.size * scale)
                medians = []
                cells = []
                for which in range(len(args.libraries)):
                    own = [b for (w, _), b in zip(floors, best, strict=True) if w == which]
                    medians.append(float(np.median(own)))
                    cells.append(f"{medians[-1]:.3f} [{min(own):.3f}-{max(own):.3f}]")
                ratios = " ".join(f"{m / medians[0]:.3f}" for m in medians[1:])
                print(f"{name:28s} {path:9s} " + "  ".join(cells) + f"  / first: {ratios}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
