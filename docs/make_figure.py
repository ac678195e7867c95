"""Draws docs/quasi_sech_cy_shapes.png, the peak shapes shown in the README.

    python docs/make_figure.py            # needs matplotlib (pip install .[docs])

The figure is made from the installed module's own results, so it shows what
the functions compute, NaN gaps included.
"""

import pathlib

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import numpy as np

from morvane.pellix.ostrel.quasi_sech_cy import quasi_sech_cy

OUTPUT = pathlib.Path(__file__).with_name("quasi_sech_cy_shapes.png")
X = np.linspace(-3.0, 3.0, 1201)
STEEPNESSES = [0.5, 1.0, 2.0, 4.0, 8.0]
WIDTHS = [0.5, 1.0, 2.0]


def main():
    figure, (by_steepness, by_width) = plt.subplots(1, 2, figsize=(10.0, 4.6), sharey=True, layout="constrained")

    # A negative base has no real power 0.5 (NaN, drawn as a gap), and exp
    # overflows for 3**8: both are expected here, not worth a warning.
    with np.errstate(invalid="ignore", over="ignore"):
        for steepness in STEEPNESSES:
            label = f"peak_steepness = {steepness:g}" + ("" if steepness.is_integer() else " (NaN for x < 0)")
            by_steepness.plot(X, quasi_sech_cy(X, 1.0, steepness), label=label)
    by_steepness.set_title("peak_width = 1: steeper sides, flatter top")

    for width in WIDTHS:
        by_width.plot(X, quasi_sech_cy(X, width, 2.0), label=f"peak_width = {width:g}")
    by_width.set_title("peak_steepness = 2: peak_width scales x")

    for axes in (by_steepness, by_width):
        axes.set_xlabel("x")
        axes.axhline(0.0, color="0.8", linewidth=0.8, zorder=0)
        axes.grid(True, color="0.92")
        axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), ncols=2, fontsize="small", frameon=False)
    by_steepness.set_ylabel("quasi_sech_cy(x, peak_width, peak_steepness)")
    by_steepness.set_ylim(-0.05, 1.12)

    # No time stamp or version in the file, so that it changes only with the drawing.
    figure.savefig(OUTPUT, dpi=96, metadata={"Software": None})
    print(f"wrote {OUTPUT}")


if __name__ == "__main__":
    main()
