"""The plasmon of a real low-loss EELS spectrum in HyperSpy: SplitQuasiSech against HyperSpy's own peaks.

exspy ships a low-loss electron energy-loss spectrum among its test data
(`tests/components/lowloss_spectrum.msa`: 2048 channels of counts, 0.2 eV
each), whose bulk plasmon near 32 eV rises steeply and falls slowly. This
script, as an EELS user would in HyperSpy:

1. loads it with `hs.load` as an EELS spectrum, appends a linear
   background and a `SplitQuasiSech` to its model, estimates, fits between
   20 and 50 eV with Poisson weights, and prints the peak's parameters and
   its area in counts, with their standard deviations;
2. builds a small spectrum image from it (`--pixels`, 6 x 5 by default): at
   each pixel the spectrum's expected counts (its 5-channel running mean)
   shifted by a known energy and drawn again with Poisson noise; fits it with
   `m.multifit()` and prints each pixel's centre and area with their errors,
   and how far the centres are from the known shifts;
3. fits the same spectrum and spectrum image with HyperSpy's `Gaussian`,
   `Lorentzian`, `Voigt` and `SplitVoigt` (each from its own estimate, on
   the same background), and `QuasiSech`, and prints each one's reduced
   chi-square and fitting time; with `--write-docs` it writes that table
   into docs/peaks.md.

Run: python examples/fit_eels_hyperspy.py [--pixels 6x5] [--repeats 5] [--write-docs]
"""

import argparse
import importlib.util
import pathlib
import re
import time

import hyperspy.api as hs
import numpy as np

from morvane.pellix.ostrel.hyperspy import QuasiSech, SplitQuasiSech

WINDOW = (20.0, 50.0)  # eV: the plasmon and its flanks
SHIFT = 1.0  # eV: the spectrum image's centres move within +- this
DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs" / "peaks.md"
BEGIN, END = "<!-- fit_eels_hyperspy.py table: begin -->", "<!-- fit_eels_hyperspy.py table: end -->"


def spectrum_file():
    """The path of exspy's low-loss spectrum."""
    spec = importlib.util.find_spec("exspy")
    if spec is None or spec.origin is None:
        raise SystemExit("this example needs exspy (pip install 'morvane-pellix-ostrel-quasi-sech-cy[hyperspy]')")
    return pathlib.Path(spec.origin).parent / "tests" / "components" / "lowloss_spectrum.msa"


def load_low_loss():
    """exspy's low-loss spectrum as an EELS signal, its noise variance the counts (Poisson)."""
    signal = hs.load(spectrum_file(), signal_type="EELS")
    signal.estimate_poissonian_noise_variance()
    return signal


def spectrum_image(signal, shape, seed=0):
    """A spectrum image of `shape` (columns, rows) made from `signal`, and the energy shift of each pixel.

    Each pixel holds the spectrum's expected counts, its 5-channel running
    mean, moved by a shift drawn uniformly in [-SHIFT, SHIFT] eV, with Poisson
    noise drawn anew. The shifts come back in the array order of the
    navigation axes (rows, columns), as HyperSpy's parameter maps hold them.
    """
    rng = np.random.default_rng(seed)
    energy = signal.axes_manager[-1].axis
    # The file's counts have had a dark level taken off: a few are negative.
    expected = np.clip(np.convolve(signal.data, np.ones(5) / 5, mode="same"), 0.0, None)
    shifts = rng.uniform(-SHIFT, SHIFT, size=shape[::-1])
    data = np.empty(shifts.shape + energy.shape)
    for index in np.ndindex(shifts.shape):
        data[index] = rng.poisson(np.interp(energy - shifts[index], energy, expected))
    image = hs.signals.Signal1D(data)
    image.set_signal_type("EELS")
    for name in ("offset", "scale", "units", "name", "is_binned"):
        setattr(image.axes_manager[-1], name, getattr(signal.axes_manager[-1], name))
    # Counts of 0 would weigh a channel infinitely: 1 is the least variance of a count.
    image.estimate_poissonian_noise_variance()
    image.metadata.Signal.Noise_properties.variance.data[:] = np.maximum(data, 1.0)
    return image, shifts


def make_model(signal, shape):
    """A linear background and a `shape` peak, estimated between WINDOW's ends, in `signal`'s model.

    The background is fit_eels_plasmon.py's: a level with a slope. An
    `Offset` alone, or a `PowerLaw` estimated on the plasmon's rising flank,
    leave more in the residuals on this window (reduced chi-square 1.32 and
    1.13 against 1.08 for SplitQuasiSech).
    """
    model = signal.create_model(auto_background=False, auto_add_edges=False)
    model.set_signal_range(*WINDOW)
    background = hs.model.components1D.Polynomial(order=1)
    peak = shape()
    model.extend([background, peak])
    # The background from the window's right end, the peak from the window.
    # Polynomial estimates one spectrum at a time (its estimate over a
    # two-dimensional map fails in np.polyfit): every pixel starts from the first's.
    background.estimate_parameters(signal, WINDOW[1] - 2.0, WINDOW[1], only_current=True)
    for parameter in background.parameters:
        parameter.assign_current_value_to_all()
    peak.estimate_parameters(signal, *WINDOW, only_current=False)
    if isinstance(peak, hs.model.components1D.SplitVoigt):
        # Its estimate leaves the Lorentzian fraction at 0, outside its own
        # bounds [1e-8, 1]; from the middle its fits end well.
        peak.fraction.value = 0.5
        peak.fraction.assign_current_value_to_all()
    return model, peak


def fit(signal, shape, multifit=False):
    """`shape` fitted to `signal` as make_model() sets it up: the model, its peak and the seconds the fit took."""
    model, peak = make_model(signal, shape)
    started = time.perf_counter()
    # HyperSpy's defaults, as a user calls them: Levenberg-Marquardt with a
    # finite-difference Jacobian, without bounds.
    if multifit:
        model.multifit(show_progressbar=False)
    else:
        model.fit()
    return model, peak, time.perf_counter() - started


SHAPES = {
    "SplitQuasiSech": SplitQuasiSech,
    "QuasiSech": QuasiSech,
    "SplitVoigt": hs.model.components1D.SplitVoigt,
    "Voigt": hs.model.components1D.Voigt,
    "Lorentzian": hs.model.components1D.Lorentzian,
    "Gaussian": hs.model.components1D.Gaussian,
}


def compare(signal, image, repeats=5):
    """Each shape's reduced chi-square and best fitting time on `signal`, and on `image` with multifit.

    Rows (name, reduced chi-square, seconds, median reduced chi-square over
    the image's pixels, multifit seconds); each time the least of `repeats`
    fits from the same start values.
    """
    rows = []
    for name, shape in SHAPES.items():
        # HyperSpy's Voigt overflows in its Faddeeva expression where the
        # optimizer tries a width near 0 in some pixels, and recovers.
        with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
            single = [fit(signal, shape) for _ in range(repeats)]
            mapped = [fit(image, shape, multifit=True) for _ in range(max(1, repeats // 2))]
        rows.append(
            (
                name,
                single[0][0].red_chisq.data.item(),
                min(seconds for *_, seconds in single),
                float(np.median(mapped[0][0].red_chisq.data)),
                min(seconds for *_, seconds in mapped),
            )
        )
    return rows


def table(rows, pixels):
    """The comparison as a Markdown table."""
    lines = [
        "| component | reduced chi-square, spectrum | fit time, spectrum (ms) "
        f"| median reduced chi-square, {pixels} pixels | multifit time, {pixels} pixels (ms) |",
        "|---|---:|---:|---:|---:|",
    ]
    for name, chisq, seconds, map_chisq, map_seconds in rows:
        lines.append(f"| `{name}` | {chisq:.2f} | {seconds * 1e3:.1f} | {map_chisq:.2f} | {map_seconds * 1e3:.0f} |")
    return "\n".join(lines)


def write_docs(text):
    """Put `text` between the table's markers in docs/peaks.md."""
    page = DOCS.read_text(encoding="utf-8")
    pattern = re.compile(re.escape(BEGIN) + ".*?" + re.escape(END), re.DOTALL)
    if not pattern.search(page):
        raise SystemExit(f"{DOCS} has no {BEGIN} ... {END} markers")
    DOCS.write_text(pattern.sub(lambda _: f"{BEGIN}\n{text}\n{END}", page), encoding="utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pixels", default="6x5", help="the spectrum image's columns x rows (default 6x5)")
    parser.add_argument("--repeats", type=int, default=5, help="fits timed per shape; the least time counts")
    parser.add_argument("--write-docs", action="store_true", help="write the comparison into docs/peaks.md")
    arguments = parser.parse_args()
    columns, rows = (int(n) for n in arguments.pixels.split("x"))

    signal = load_low_loss()
    model, peak, _ = fit(signal, SplitQuasiSech)
    print(
        f"SplitQuasiSech on the plasmon, {WINDOW[0]:g} to {WINDOW[1]:g} eV: reduced chi-square "
        f"{model.red_chisq.data.item():.2f}"
    )
    for parameter in peak.parameters:
        print(f"  {parameter.name}: {parameter.value:.5g} +/- {parameter.std:.2g}")
    print(f"  fwhm: {peak.fwhm:.4g} eV")
    print(f"  area: {peak.area:.6g} +/- {peak.area_std:.2g} counts")

    image, shifts = spectrum_image(signal, (columns, rows))
    model, peak, seconds = fit(image, SplitQuasiSech, multifit=True)
    centers, center_errors = peak.center.map["values"], peak.center.map["std"]
    areas, area_errors = peak.area_as_signal().data, peak.area_as_signal("std").data
    reference = float(np.median(centers - shifts))
    print(f"\nmultifit over {columns} x {rows} pixels in {seconds:.2f} s; centre - shift - {reference:.3f} eV:")
    for index in np.ndindex(shifts.shape):
        print(
            f"  pixel {index[::-1]}: centre {centers[index]:.3f} +/- {center_errors[index]:.3f} eV "
            f"(shift {shifts[index]:+.3f}, off by {centers[index] - shifts[index] - reference:+.3f}), "
            f"area {areas[index]:.5g} +/- {area_errors[index]:.2g} counts"
        )
    offsets = centers - shifts - reference
    print(
        f"  centres off the known shifts by {np.sqrt(np.mean(offsets**2)):.3f} eV rms, "
        f"against a median standard deviation of {np.median(center_errors):.3f} eV"
    )

    comparison = table(compare(signal, image, arguments.repeats), columns * rows)
    print("\n" + comparison)
    if arguments.write_docs:
        write_docs(comparison)
        print(f"\nwritten into {DOCS}")


if __name__ == "__main__":
    main()
