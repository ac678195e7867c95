"""The peak functions against the same peak written by hand: the table of
docs/peaks.md's "Speed" paragraph, best of seven in one run.

Each peak has amplitude 2, centre 0.5, width 1.3 and steepness 1.5 (the split
peak 0.8 and 2.5 on its right) on x evenly spaced over [-10, 10], the checks
of `x` and of the parameters included. "By hand" is
`amplitude * quasi_sech_cy(np.abs(x - center), width, steepness)` and
`amplitude / np.cosh(np.abs((x - center) * width) ** steepness)`.

    .venv/bin/python -P bench/peak_speed.py
"""

import timeit

import numpy as np

from morvane.pellix.ostrel.peaks import (
    quasi_sech_fwhm,
    quasi_sech_fwhm_peak,
    quasi_sech_peak,
    split_quasi_sech_peak,
)
from morvane.pellix.ostrel.quasi_sech_cy import quasi_sech_cy

AMPLITUDE, CENTER, WIDTH, STEEPNESS = 2.0, 0.5, 1.3, 1.5
WIDTH_R, STEEPNESS_R = 0.8, 2.5
SIZES = (100, 10**6)


def contenders(x):
    fwhm = quasi_sech_fwhm(WIDTH, STEEPNESS)
    return {
        "`quasi_sech_peak`": lambda: quasi_sech_peak(x, AMPLITUDE, CENTER, WIDTH, STEEPNESS),
        "`quasi_sech_fwhm_peak`": lambda: quasi_sech_fwhm_peak(x, AMPLITUDE, CENTER, fwhm, STEEPNESS),
        "`split_quasi_sech_peak`": lambda: split_quasi_sech_peak(
            x, AMPLITUDE, CENTER, WIDTH, STEEPNESS, WIDTH_R, STEEPNESS_R
        ),
        "by hand with `quasi_sech_cy`": lambda: AMPLITUDE * quasi_sech_cy(np.abs(x - CENTER), WIDTH, STEEPNESS),
        "by hand with `np.cosh`": lambda: AMPLITUDE / np.cosh(np.abs((x - CENTER) * WIDTH) ** STEEPNESS),
    }


def best_of_seven(call):
    timer = timeit.Timer(call)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=7, number=number)) / number


def formatted(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.1f} {unit}"
    return f"{seconds / 1e-9:.0f} ns"


def main():
    names = list(contenders(np.zeros(1)))
    print("| points | " + " | ".join(names) + " |")
    print("|---:|" + "---:|" * len(names))
    for n in SIZES:
        x = np.linspace(-10.0, 10.0, n)
        times = [best_of_seven(call) for call in contenders(x).values()]
        label = f"10^{round(np.log10(n))}" if n >= 10**4 else str(n)
        print(f"| {label} | " + " | ".join(formatted(t) for t in times) + " |")


if __name__ == "__main__":
    main()
