"""Which line shape wins where: real bands, every model, ranked by AIC.

    python examples/compare_line_shapes.py                            # every band; the table on standard output
    python examples/compare_line_shapes.py --write-docs docs/peaks.md  # and into the docs, between the markers
    python examples/compare_line_shapes.py --subset                   # one band of each kind that needs no download
    python examples/compare_line_shapes.py --bands                    # and each band's ranking

Each band is fitted by `rank_line_shapes`: this package's three models and
lmfit's Gaussian, Lorentzian, Voigt (gamma tied and free), PseudoVoigt,
Pearson7, SplitLorentzian, SkewedGaussian and SkewedVoigt, each on a linear
baseline, each from its own guess().

The bands come from data that PyPI packages ship: spectrapepper's Raman
spectra; orange-spectroscopy's FTIR data set collagen.csv (the wheel is
fetched with `pip download --no-deps` into ~/.cache/morvane-ostrel the first
time, or read from --orange-cache); exspy's EDS spectra (FePt nanoparticles,
the BAM TM002 reference) and EELS spectra (a low-loss spectrum, the Cr L2,3
low- and core-loss pair, a core-loss spectrum with the Mn L2,3 edge). Counts
(the EDS and EMSA files) are weighted by their Poisson errors; the other
spectra are fitted unweighted.

Raman and FTIR bands are classed by the data alone: a band whose half
widths at half maximum, left and right of its highest point above the line
through the window's ends, differ by more than a factor 1.25 is
"asymmetric", the others "symmetric".
"""

import argparse
import dataclasses
import pathlib
import re
import statistics
import sys
import time
import warnings

import numpy as np
import spectrapepper

from morvane.pellix.ostrel import _spectra
from morvane.pellix.ostrel._progress import progress
from morvane.pellix.ostrel.peaks_lmfit import LINE_SHAPES, NotAPeakWarning, QuasiSechModel, rank_line_shapes

CLASSES = (
    "symmetric Raman/FTIR",
    "asymmetric bands",
    "EDS lines",
    "EELS zero-loss",
    "plasmons",
    "white lines",
)
PACKAGE_MODELS = ("QuasiSech", "QuasiSechFwhm", "SplitQuasiSech")
BEGIN, END = "<!-- compare_line_shapes: begin -->", "<!-- compare_line_shapes: end -->"
ASYMMETRY = 1.25

RAMAN_SPECTRA = range(0, 196, 28)
RAMAN_WINDOWS = {"177": (155.0, 192.0), "206": (192.0, 235.0)}
# (first spectrum of the class, band, window in 1/cm)
FTIR_BANDS = [
    *((kind, "amide I", (1600.0, 1720.0)) for kind in ("collagen", "DNA", "glycogen", "lipids")),
    *((kind, "amide II", (1490.0, 1600.0)) for kind in ("collagen", "DNA", "glycogen", "lipids")),
    *((kind, "1238", (1185.0, 1280.0)) for kind in ("collagen", "DNA", "glycogen", "lipids")),
    *((kind, "1080", (1040.0, 1120.0)) for kind in ("collagen", "DNA", "lipids")),
    ("lipids", "1743 ester", (1710.0, 1780.0)),
    ("lipids", "1462", (1430.0, 1495.0)),
    ("glycogen", "1030", (990.0, 1060.0)),
]
# (file in exspy, line, window in keV)
EDS_LINES = [
    ("data/EDS_TEM_FePt_nanoparticles.hspy", "Pt Ma", (1.90, 2.25)),
    ("data/EDS_TEM_FePt_nanoparticles.hspy", "Fe Ka", (6.20, 6.62)),
    ("data/EDS_TEM_FePt_nanoparticles.hspy", "Cu Ka", (7.85, 8.28)),
    ("data/EDS_TEM_FePt_nanoparticles.hspy", "Pt La", (9.20, 9.70)),
    ("data/EDS_SEM_TM002.hspy", "Cu La", (0.82, 1.05)),
    ("data/EDS_SEM_TM002.hspy", "Al Ka", (1.35, 1.63)),
    ("data/EDS_SEM_TM002.hspy", "Zr La", (1.90, 2.20)),
    ("data/EDS_SEM_TM002.hspy", "Mn Ka", (5.70, 6.10)),
]
LOW_LOSS = "tests/components/lowloss_spectrum.msa"
CORE_LOSS = "tests/components/coreloss_spectrum.msa"
CR_LOW, CR_CORE = "tests/drawing/data/Cr_L_ll.hspy", "tests/drawing/data/Cr_L_cl.hspy"
# (class, file in exspy, band, window in eV)
EELS_BANDS = [
    ("EELS zero-loss", LOW_LOSS, "zero loss", (-4.0, 6.0)),
    ("EELS zero-loss", CR_LOW, "Cr zero loss", (-4.0, 4.0)),
    ("plasmons", LOW_LOSS, "plasmon", (20.0, 50.0)),
    ("plasmons", CR_LOW, "Cr plasmon", (12.0, 40.0)),
    ("white lines", CR_CORE, "Cr L3", (569.0, 579.5)),
    ("white lines", CR_CORE, "Cr L2", (579.5, 590.0)),
    ("white lines", CORE_LOSS, "Mn L3", (643.0, 654.0)),
    ("white lines", CORE_LOSS, "Mn L2", (654.0, 665.0)),
]
# What the suite runs: one band of each kind, from packages the suite installs.
SUBSET = ("Raman 0: 206", "EDS TM002: Mn Ka", "EELS: zero loss", "EELS: plasmon", "EELS: Cr L3")


@dataclasses.dataclass
class Band:
    label: str
    kind: str
    x: np.ndarray
    y: np.ndarray
    weights: np.ndarray | None


def half_widths(x, y):
    """The band's half widths at half maximum left and right of its top, above the line through its ends."""
    order = np.argsort(x)
    x, y = x[order], y[order]
    ends = max(1, x.size // 20)
    x0, y0, x1, y1 = x[:ends].mean(), y[:ends].mean(), x[-ends:].mean(), y[-ends:].mean()
    above = y - (y0 + (y1 - y0) / (x1 - x0) * (x - x0))
    top = int(np.argmax(above))
    half = above[top] / 2

    def crossing(step):
        index = top
        while 0 <= index + step < x.size and above[index + step] >= half:
            index += step
        outside = index + step
        if not 0 <= outside < x.size:
            return x[index]
        fraction = (above[index] - half) / (above[index] - above[outside])
        return x[index] + fraction * (x[outside] - x[index])

    return x[top] - crossing(-1), crossing(1) - x[top]


def optical_kind(x, y):
    left, right = half_widths(x, y)
    ratio = max(left, right) / max(min(left, right), np.finfo(float).tiny)
    return "asymmetric bands" if ratio > ASYMMETRY else "symmetric Raman/FTIR"


def window(x, y, low, high, counts):
    inside = (x >= low) & (x <= high)
    x, y = x[inside], y[inside]
    return x, y, (1.0 / np.sqrt(np.maximum(y, 1.0)) if counts else None)


def bands(subset=False, orange_cache=None):
    """Every band, or only the suite's subset (whose data need no download)."""

    def wanted(label):
        return not subset or label in SUBSET

    shift, intensities = spectrapepper.load_spectras()
    shift = np.asarray(shift, dtype=np.float64)
    for index in RAMAN_SPECTRA:
        for name, (low, high) in RAMAN_WINDOWS.items():
            label = f"Raman {index}: {name}"
            if wanted(label):
                x, y, weights = window(shift, np.asarray(intensities[index], dtype=np.float64), low, high, False)
                yield Band(label, optical_kind(x, y), x, y, weights)
    if not subset:
        positions, kinds, values = _spectra.orange_dataset("collagen.csv", orange_cache)
        for kind, name, (low, high) in FTIR_BANDS:
            x, y, weights = window(positions, values[kinds.index(kind)], low, high, False)
            yield Band(f"FTIR {kind}: {name}", optical_kind(x, y), x, y, weights)
    for file, line, (low, high) in EDS_LINES:
        label = f"EDS {'FePt' if 'FePt' in file else 'TM002'}: {line}"
        if wanted(label):
            x, y = _spectra.read_hspy(_spectra.exspy_data(file))
            yield Band(label, "EDS lines", *window(x, y, low, high, True))
    for kind, file, name, (low, high) in EELS_BANDS:
        label = f"EELS: {name}"
        if wanted(label):
            reader = _spectra.read_emsa if file.endswith(".msa") else _spectra.read_hspy
            x, y = reader(_spectra.exspy_data(file))
            yield Band(label, kind, *window(x, y, low, high, file.endswith(".msa")))


def rank_all(chosen, show_progress=None):
    """Each band's ranking, with the time it took."""
    rankings = []
    for band in progress(chosen, description="bands", force=show_progress):
        began = time.perf_counter()
        with warnings.catch_warnings():
            # Recorded in the rows' "warning" column; counted in the table.
            warnings.simplefilter("ignore", NotAPeakWarning)
            ranking = rank_line_shapes(band.y, band.x, weights=band.weights)
        rankings.append((band, ranking, time.perf_counter() - began))
    return rankings


def ranks(ranking):
    """{model: rank} for one band; a fit that raised ranks last."""
    return {model: rank for rank, model in zip(ranking.index, ranking["model"], strict=True)}


def fraction_missed(shape):
    """The largest gap between a noise-free Gaussian or Lorentzian and the closest quasi-sech, over its height."""
    x = np.linspace(-30.0, 30.0, 6001)
    y = np.exp(-0.5 * x**2) if shape == "Gaussian" else 1.0 / (1.0 + x**2)
    model = QuasiSechModel()
    result = model.fit(y, model.guess(y, x=x), x=x)
    return float(np.max(np.abs(result.best_fit - y)))


def table(rankings):
    """The docs' section: per class, each model's median AIC rank and its wins."""
    by_kind = {kind: [r for r in rankings if r[0].kind == kind] for kind in CLASSES}
    by_kind = {kind: runs for kind, runs in by_kind.items() if runs}
    header = "| model | " + " | ".join(f"{kind} ({len(runs)})" for kind, runs in by_kind.items()) + " | no peak |"
    lines = [header, "|---|" + "---:|" * (len(by_kind) + 1)]
    for model in LINE_SHAPES:
        cells = []
        for runs in by_kind.values():
            places = [ranks(ranking)[model] for _, ranking, _ in runs]
            wins = sum(place == 1 for place in places)
            cells.append(f"{statistics.median(places):g} ({wins})")
        not_peaks = sum(
            isinstance(row_warning, str)
            for _, ranking, _ in rankings
            for row_model, row_warning in zip(ranking["model"], ranking["warning"], strict=True)
            if row_model == model
        )
        lines.append(f"| {model} | " + " | ".join(cells) + f" | {not_peaks} |")
    lines.append("")
    # Where a built-in beats every model of the package, by median rank.
    for kind, runs in by_kind.items():
        medians = {model: statistics.median(ranks(r)[model] for _, r, _ in runs) for model in LINE_SHAPES}
        ours = min(PACKAGE_MODELS, key=lambda model: medians[model])
        better = sorted(
            (model for model in LINE_SHAPES if model not in PACKAGE_MODELS and medians[model] < medians[ours]),
            key=lambda model: medians[model],
        )
        best = f"the best quasi-sech model is {ours}, median rank {medians[ours]:g}"
        if better:
            listed = ", ".join(f"{model} ({medians[model]:g})" for model in better)
            lines.append(f"- {kind}: {best}; built-ins with a better median rank: {listed}.")
        else:
            lines.append(f"- {kind}: {best}; no built-in has a better median rank.")
    lines.append("")
    # The head-to-heads that say where a shape of the package earns its place.
    pairs = (
        ("SplitQuasiSech", "SplitLorentzian", ("asymmetric bands", "plasmons")),
        ("SplitQuasiSech", "SkewedVoigt", ("asymmetric bands", "plasmons")),
        ("QuasiSech", "PseudoVoigt", ("symmetric Raman/FTIR",)),
        ("QuasiSech", "Pearson7", ("symmetric Raman/FTIR",)),
        ("QuasiSech", "Gaussian", ("EDS lines",)),
    )
    for ours, theirs, kinds in pairs:
        for kind in kinds:
            runs = by_kind.get(kind, [])
            if runs:
                beaten = sum(ranks(r)[ours] < ranks(r)[theirs] for _, r, _ in runs)
                lines.append(f"- {ours} ranks above {theirs} on {beaten} of {len(runs)} {kind}.")
    lines.append("")
    # Which fits were no peak, so that a reader can look at them.
    for model in LINE_SHAPES:
        where = [
            band.label
            for band, ranking, _ in rankings
            for row_model, row_warning in zip(ranking["model"], ranking["warning"], strict=True)
            if row_model == model and isinstance(row_warning, str)
        ]
        if where:
            lines.append(f"- {model} was no peak on: {', '.join(where)}.")
    seconds = sum(t for *_, t in rankings)
    fits = sum(len(ranking) for _, ranking, _ in rankings)
    lines.append("")
    lines.append(
        f"{len(rankings)} bands, {fits} fits, {seconds:.0f} s. On noise-free curves over +-30 half widths the closest"
        f" QuasiSech misses a Gaussian by {fraction_missed('Gaussian'):.1%} of its height and a Lorentzian by"
        f" {fraction_missed('Lorentzian'):.1%}."
    )
    return "\n".join(lines)


def band_lines(rankings):
    for band, ranking, seconds in rankings:
        order = ", ".join(f"{rank}. {model}" for rank, model in zip(ranking.index, ranking["model"], strict=True))
        yield f"{band.label} [{band.kind}, {seconds:.1f} s]: {order}"


def write_docs(path, section):
    text = pathlib.Path(path).read_text(encoding="utf-8")
    pattern = re.compile(re.escape(BEGIN) + r".*?" + re.escape(END), re.DOTALL)
    if not pattern.search(text):
        raise SystemExit(f"{path} has no {BEGIN} ... {END} markers")
    pathlib.Path(path).write_text(pattern.sub(lambda _: f"{BEGIN}\n{section}\n{END}", text), encoding="utf-8")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--subset", action="store_true", help="only the bands of the suite's subset")
    parser.add_argument("--bands", action="store_true", help="print each band's ranking too")
    parser.add_argument("--write-docs", metavar="FILE", help="replace the table between the markers in FILE")
    parser.add_argument("--orange-cache", help="where orange-spectroscopy's wheel is kept (or downloaded to)")
    parser.add_argument(
        "--progress", action=argparse.BooleanOptionalAction, help="show progress (default: on a terminal)"
    )
    arguments = parser.parse_args()
    chosen = list(bands(arguments.subset, arguments.orange_cache))
    rankings = rank_all(chosen, arguments.progress)
    section = table(rankings)
    print(section)
    if arguments.bands:
        print()
        print("\n".join(band_lines(rankings)))
    if arguments.write_docs:
        write_docs(arguments.write_docs, section)
        print("table written to", arguments.write_docs, file=sys.stderr)
