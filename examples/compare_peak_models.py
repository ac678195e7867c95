"""Real spectra fitted with four peak models: how often each succeeds, how well, how fast.

    python examples/compare_peak_models.py                 # the table
    python examples/compare_peak_models.py --figure F.png  # and a figure (needs matplotlib)
    python examples/compare_peak_models.py --raman-every 98 --failures  # fewer spectra; which fits failed

The spectra come from packages' own data, read offline: 14 of spectrapepper's
Raman spectra (two bands near 177 and 206 1/cm on a quadratic background;
every 14th of its 196), and the low-loss EELS spectrum that exspy ships (its
zero-loss peak on a constant background, its plasmon near 32 eV on a linear
one, counts weighted by their Poisson errors). Each model starts from its own
guess(), band by band, and a fit succeeds when lmfit reports success with
error bars and every fitted band stays a peak (no NotAPeakWarning: a band
gone flat into a pedestal under its neighbour is no success). The table
gives, per model, the successes, the reduced chi-square (the median over
the Raman spectra, which are unweighted, and each EELS fit's, which is
near 1 at the noise) and the median time per fit
on this machine. On a terminal, a progress bar counts the fits on standard
error.
"""

import argparse
import statistics
import sys
import time
import warnings

import lmfit
import numpy as np
import spectrapepper

from morvane.pellix.ostrel import _spectra
from morvane.pellix.ostrel._progress import progress
from morvane.pellix.ostrel.peaks_lmfit import NotAPeakWarning, QuasiSechModel, SplitQuasiSechModel

MODELS = {
    "quasi-sech": QuasiSechModel,
    "split quasi-sech": SplitQuasiSechModel,
    "Pseudo-Voigt": lmfit.models.PseudoVoigtModel,
    "Pearson7": lmfit.models.Pearson7Model,
}
RAMAN_WINDOW, RAMAN_SPLIT = (155.0, 235.0), 192.0


def load_low_loss():
    """Energy loss (eV) and counts of exspy's low-loss spectrum."""
    return _spectra.read_emsa(_spectra.exspy_data("tests/components/lowloss_spectrum.msa"))


def spectra(every=14):
    """(name, x, y, weights, background, windows of the peaks) of every spectrum."""
    shift, intensities = spectrapepper.load_spectras()
    shift = np.asarray(shift, dtype=np.float64)
    inside = (shift > RAMAN_WINDOW[0]) & (shift < RAMAN_WINDOW[1])
    windows = [(RAMAN_WINDOW[0], RAMAN_SPLIT), (RAMAN_SPLIT, RAMAN_WINDOW[1])]
    for index in range(0, len(intensities), every):
        y = np.asarray(intensities[index], dtype=np.float64)[inside]
        yield f"Raman {index}", shift[inside], y, None, lmfit.models.QuadraticModel, windows
    energy, counts = load_low_loss()
    for name, (low, high), background in (
        ("EELS zero loss", (-4.0, 6.0), lmfit.models.ConstantModel),
        ("EELS plasmon", (20.0, 50.0), lmfit.models.LinearModel),
    ):
        inside = (energy > low) & (energy < high)
        x, y = energy[inside], counts[inside]
        yield name, x, y, 1.0 / np.sqrt(y), background, [(low, high)]


def fit(shape, x, y, weights, background_type, windows):
    """Peaks of `shape` in `windows` on a background, each guessed above a line through the ends."""
    background = background_type()
    slope = (y[-1] - y[0]) / (x[-1] - x[0])
    line = y[0] + slope * (x - x[0])
    start = {"a": 0.0, "b": slope, "c": y[0] - slope * x[0], "slope": slope, "intercept": y[0] - slope * x[0]}
    if background_type is lmfit.models.ConstantModel:
        start["c"], line = float(np.min(y)), np.full_like(y, np.min(y))
    parameters = background.make_params(**{name: start[name] for name in background.param_names})
    model = background
    for number, (low, high) in enumerate(windows):
        peak = shape(prefix=f"p{number}_")
        inside = (x >= low) & (x < high)
        parameters.update(peak.guess(y[inside] - line[inside], x=x[inside]))
        model = model + peak
    began = time.perf_counter()
    # Kept, not shown: the table counts such a fit as failed.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", NotAPeakWarning)
        result = model.fit(y, parameters, x=x, weights=weights)
    result.no_peak = [str(warning.message) for warning in caught if warning.category is NotAPeakWarning]
    return result, time.perf_counter() - began


def compare(every=14):
    results = {name: [] for name in MODELS}
    steps = [(spectrum, name) for spectrum in spectra(every) for name in MODELS]
    for spectrum, name in progress(steps, description="fits"):
        result, seconds = fit(MODELS[name], *spectrum[1:])
        results[name].append((spectrum[0], result, seconds))
    return results


def table(results):
    lines = [
        "| model | successes | reduced chi-square: Raman (median) | EELS zero loss | EELS plasmon "
        "| time per fit (median) |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for name, runs in results.items():
        succeeded = [result for _, result, _ in runs if result.success and result.errorbars and not result.no_peak]
        raman = statistics.median(result.redchi for spectrum, result, _ in runs if spectrum.startswith("Raman"))
        eels = {spectrum: result.redchi for spectrum, result, _ in runs if spectrum.startswith("EELS")}
        milliseconds = 1000 * statistics.median(seconds for _, _, seconds in runs)
        lines.append(
            f"| {name} | {len(succeeded)}/{len(runs)} | {raman:.3g} | {eels['EELS zero loss']:.3g} "
            f"| {eels['EELS plasmon']:.3g} | {milliseconds:.0f} ms |"
        )
    return "\n".join(lines)


def figure(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = ["Raman 0", "EELS plasmon"]
    plot, axes = plt.subplots(2, 2, figsize=(10.0, 6.0), height_ratios=[3, 1], sharex="col", layout="constrained")
    for column, spectrum_name in enumerate(shown):
        data_drawn = False
        for name, runs in results.items():
            result = next(result for spectrum, result, _ in runs if spectrum == spectrum_name)
            x = result.userkws["x"]
            if not data_drawn:
                axes[0, column].plot(x, result.data, ".", color="0.6", markersize=3, label="data")
                data_drawn = True
            label = f"{name} (reduced chi-square {result.redchi:.3g})"
            axes[0, column].plot(x, result.best_fit, label=label, linewidth=1.2)
            axes[1, column].plot(x, result.data - result.best_fit, linewidth=0.8)
        axes[0, column].set_title(spectrum_name)
        axes[0, column].legend(fontsize=7)
        axes[1, column].set_ylabel("residual")
    axes[1, 0].set_xlabel("Raman shift (1/cm)")
    axes[1, 1].set_xlabel("energy loss (eV)")
    plot.savefig(path, dpi=110)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--figure", help="where to draw the figure (a PNG file)")
    parser.add_argument("--raman-every", type=int, default=14, help="take every Nth Raman spectrum (default 14)")
    parser.add_argument("--failures", action="store_true", help="name the spectra where a fit failed")
    arguments = parser.parse_args()
    results = compare(arguments.raman_every)
    print(table(results))
    if arguments.failures:
        for name, runs in results.items():
            failed = [
                spectrum + (" (no peak)" if result.no_peak else "")
                for spectrum, result, _ in runs
                if not (result.success and result.errorbars) or result.no_peak
            ]
            print(f"{name} failed on: {', '.join(failed) or 'none'}")
    if arguments.figure:
        figure(results, arguments.figure)
        print("figure:", arguments.figure, file=sys.stderr)
