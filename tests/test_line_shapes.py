"""rank_line_shapes, and the example that ranks the shapes on real bands for the docs."""

import importlib.util
import itertools
import math
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

from morvane.pellix.ostrel.peaks import quasi_sech_area, quasi_sech_peak, split_quasi_sech_area, split_quasi_sech_peak

pytest.importorskip("lmfit")

import lmfit

from morvane.pellix.ostrel.peaks_lmfit import (
    LINE_SHAPES,
    NotAPeakWarning,
    QuasiSechModel,
    rank_line_shapes,
)

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def records(ranking):
    """The rows as dicts, from a DataFrame or a list."""
    return ranking.to_dict("records") if hasattr(ranking, "to_dict") else list(ranking)


def band(shape, seed=3):
    """A band of `shape` on a sloping line, with a little noise: x, y and its true area."""
    x = np.linspace(-12.0, 12.0, 481)
    rng = np.random.default_rng(seed)
    if shape == "Gaussian":
        peak, area = 3.0 * np.exp(-0.5 * (x / 1.5) ** 2), 3.0 * 1.5 * math.sqrt(2 * math.pi)
    elif shape == "Lorentzian":
        peak, area = 3.0 / (1.0 + (x / 1.2) ** 2), 3.0 * 1.2 * math.pi
    elif shape == "QuasiSech":
        peak, area = quasi_sech_peak(x, 3.0, 0.0, 0.6, 1.4), quasi_sech_area(3.0, 0.6, 1.4)
    else:
        peak = split_quasi_sech_peak(x, 3.0, 0.0, 1.2, 1.6, 0.35, 0.9)
        area = split_quasi_sech_area(3.0, 1.2, 1.6, 0.35, 0.9)
    return x, peak + 0.2 + 0.01 * x + rng.normal(0.0, 0.01, x.size), area


# Each shape, and the candidates that hold it as a special case (a skew of 0,
# a Lorentzian fraction or width of 0, an exponent of 1, equal sides): on
# noisy data one of those may edge ahead of the shape itself.
HOLDING = {
    "Gaussian": {"Gaussian", "SkewedGaussian", "PseudoVoigt", "Voigt (gamma free)"},
    "Lorentzian": {"Lorentzian", "PseudoVoigt", "Voigt (gamma free)", "Pearson7", "SplitLorentzian"},
    "QuasiSech": {"QuasiSech", "QuasiSechFwhm", "SplitQuasiSech"},
    "SplitQuasiSech": {"SplitQuasiSech"},
}


@pytest.mark.parametrize("shape", HOLDING)
def test_a_synthetic_band_ranks_its_own_shape_first_with_its_true_area(shape):
    x, y, area = band(shape)
    rows = records(rank_line_shapes(y, x))
    models = [row["model"] for row in rows]
    assert set(models[: len(HOLDING[shape])]) == HOLDING[shape], models
    own = rows[models.index(shape)]
    assert abs(own["area"] - area) < 4 * own["area_stderr"]
    assert abs(own["center"]) < 0.05
    # Every candidate was fitted, best first.
    assert sorted(models) == sorted(LINE_SHAPES)
    aics = [row["aic"] for row in rows]
    # Ties to within 1e-6 keep the candidates' order.
    assert all(earlier <= later + 1e-6 for earlier, later in itertools.pairwise(aics)), aics


def test_the_family_holds_neither_the_gaussian_nor_the_lorentzian():
    # On their own bands, lmfit's shapes beat every quasi-sech model by far.
    for shape in ("Gaussian", "Lorentzian"):
        x, y, _ = band(shape)
        by_model = {row["model"]: row for row in records(rank_line_shapes(y, x))}
        ours = min(by_model[name]["aic"] for name in ("QuasiSech", "QuasiSechFwhm", "SplitQuasiSech"))
        assert by_model[shape]["aic"] < ours - 100


@pytest.fixture(scope="module")
def raman_band():
    """The band near 206 1/cm of spectrapepper's first Raman spectrum, the README's."""
    if importlib.util.find_spec("spectrapepper") is None:
        pytest.skip("spectrapepper is not installed")
    import spectrapepper

    shift, intensities = spectrapepper.load_spectras()
    shift, intensity = np.asarray(shift, dtype=float), np.asarray(intensities[0], dtype=float)
    inside = (shift > 192.0) & (shift < 235.0)
    return shift[inside], intensity[inside]


@pytest.fixture(scope="module")
def raman_ranking(raman_band):
    x, y = raman_band
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return rank_line_shapes(y, x)


def test_the_real_raman_band_is_fitted_closest_by_the_quasi_sech_models(raman_ranking):
    rows = records(raman_ranking)
    assert {row["model"] for row in rows[:3]} == {"QuasiSech", "QuasiSechFwhm", "SplitQuasiSech"}
    assert all(row["success"] and row["warning"] is None and row["error"] is None for row in rows)
    # The centre and the width are the band's whatever the shape; the areas are not.
    assert all(abs(row["center"] - 205.9) < 0.3 and 7.5 < row["fwhm"] < 8.5 for row in rows)
    areas = [row["area"] for row in rows]
    assert max(areas) > 1.5 * min(areas)


def test_each_rows_area_and_height_are_those_of_its_fitted_peak(raman_band, raman_ranking):
    # Whether the area is a parameter of its own, the amplitude of an
    # area-normalised shape, or measured: the integral of the fitted peak.
    x, _ = raman_band
    # Fine over the band, then out to where even a Lorentzian's tails hold
    # less than 1e-6 of its area.
    tails = np.geomspace(1e-4 * np.ptp(x), 1e8, 20001)
    grid = np.concatenate([x.min() - tails[::-1], np.linspace(x.min(), x.max(), 200001), x.max() + tails])
    for row in records(raman_ranking):
        result = row["result"]
        peak = next(component for component in result.model.components if component.prefix == "")
        values = peak.eval(result.params, x=grid)
        assert row["area"] == pytest.approx(np.trapezoid(values, grid), rel=2e-3), row["model"]
        assert row["height"] == pytest.approx(values.max(), rel=1e-3), row["model"]
        assert (row["aic"], row["bic"], row["redchi"]) == (result.aic, result.bic, result.redchi)


def test_without_pandas_the_ranking_is_a_list_of_records(raman_band, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    x, y = raman_band
    rows = rank_line_shapes(y, x, models=["Gaussian", "QuasiSech"])
    assert isinstance(rows, list) and [row["model"] for row in rows] == ["QuasiSech", "Gaussian"]
    assert set(rows[0]) >= {"aic", "bic", "redchi", "center_stderr", "fwhm_stderr", "height_stderr", "area_stderr"}


def test_a_baseline_of_the_callers_is_fitted_under_every_shape():
    x, y, _ = band("Gaussian")
    y = y - 0.01 * x  # a flat baseline
    rows = records(rank_line_shapes(y, x, models=["Gaussian", "Lorentzian"], baseline=lmfit.models.ConstantModel()))
    assert rows[0]["model"] == "Gaussian"
    assert rows[0]["result"].params["c"].value == pytest.approx(0.2, abs=0.002)
    assert all("c" in row["result"].params and "slope" not in row["result"].params for row in rows)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda x, y: rank_line_shapes(y.astype(str), x), TypeError, "data must hold real numbers, not <U"),
        (lambda x, y: rank_line_shapes(y, x + 1j), TypeError, "x must hold real numbers, not complex128"),
        (lambda x, y: rank_line_shapes(y[:-1], x), ValueError, "x has 481 values but data has 480"),
        (lambda x, y: rank_line_shapes(np.stack([y, y]), x), ValueError, "data must be one band"),
        (lambda x, y: rank_line_shapes(y, x, models=["Gauss"]), ValueError, "unknown line shapes ['Gauss']"),
        (
            lambda x, y: rank_line_shapes(y, x, models=["Gaussian"], baseline=lmfit.models.GaussianModel()),
            ValueError,
            "the baseline's parameters ['amplitude', 'center', 'sigma'] clash with Gaussian's",
        ),
    ],
)
def test_refusals_name_the_argument(call, error, message):
    x, y, _ = band("Gaussian")
    with pytest.raises(error) as raised:
        call(x, y)
    assert message in str(raised.value)


class PedestalModel(QuasiSechModel):
    """A quasi-sech held at steepness 0.3: a pedestal, no peak."""

    def guess(self, data, x, negative=False, **kwargs):
        parameters = super().guess(data, x, negative=negative, **kwargs)
        parameters[f"{self.prefix}steepness"].set(value=0.3, vary=False)
        return parameters


@pytest.mark.parametrize("pedestal_first", [True, False])
def test_a_fit_that_is_no_peak_carries_its_warning_and_the_call_warns_once_naming_its_rank(pedestal_first):
    x = np.linspace(-40.0, 40.0, 801)
    if pedestal_first:
        y = quasi_sech_peak(x, 2.0, 0.0, 2.0, 0.3) + np.random.default_rng(5).normal(0.0, 0.002, x.size)
    else:
        y = 2.0 * np.exp(-0.5 * (x / 2.0) ** 2) + np.random.default_rng(5).normal(0.0, 0.002, x.size)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rows = records(
            rank_line_shapes(y, x, models={"pedestal": PedestalModel, "Gaussian": lmfit.models.GaussianModel})
        )
    pedestal = next(row for row in rows if row["model"] == "pedestal")
    assert "steepness = 0.3 is below" in pedestal["warning"]
    assert (rows[0]["model"] == "pedestal") is pedestal_first
    ours = [w for w in caught if issubclass(w.category, NotAPeakWarning)]
    assert [str(w.message).split(":")[0] for w in ours] == [f"pedestal, ranked {1 if pedestal_first else 2} of 2"]
    assert ours[0].filename == __file__
    assert rows[int(pedestal_first)]["model"] == "Gaussian" and rows[int(pedestal_first)]["warning"] is None


def test_plot_draws_each_fit_over_its_residuals(raman_band):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    x, y = raman_band
    plt.close("all")
    rows = records(rank_line_shapes(y, x, models=["Lorentzian", "Gaussian", "QuasiSech"], plot=True))
    figure = plt.gcf()
    visible = [axes for axes in figure.axes if axes.get_visible()]
    # A fit above, its residuals below, in the ranking's order.
    assert len(visible) == 6
    titles = [axes.get_title().splitlines()[0] for axes in visible if axes.get_title()]
    assert titles == [f"{rank}. {row['model']}" for rank, row in enumerate(rows, start=1)]
    residuals = visible[3].lines[0].get_ydata()
    np.testing.assert_allclose(np.sort(residuals), np.sort(y - rows[0]["result"].best_fit))
    plt.close(figure)


# --- the example -------------------------------------------------------------------------------


def run_example(tmp_path, *arguments):
    for client in ("spectrapepper", "exspy", "h5py"):
        if importlib.util.find_spec(client) is None:
            pytest.skip(f"{client} is not installed")
    return subprocess.run(
        [sys.executable, "-P", "-W", "error", str(EXAMPLES / "compare_line_shapes.py"), *arguments],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )


def test_the_example_ranks_the_subset_and_writes_the_docs_table(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("before\n<!-- compare_line_shapes: begin -->\nold\n<!-- compare_line_shapes: end -->\nafter\n")
    process = run_example(tmp_path, "--subset", "--bands", "--write-docs", str(page))
    assert process.returncode == 0, process.stderr
    assert process.stderr == f"table written to {page}\n"
    rows = [line for line in process.stdout.splitlines() if line.startswith("| ")]
    assert rows[0].startswith("| model | symmetric Raman/FTIR (1) | EDS lines (1) | EELS zero-loss (1) |")
    assert [row.split("|")[1].strip() for row in rows[1:]] == list(LINE_SHAPES)
    # What the docs say of these bands: the split quasi-sech wins the
    # asymmetric plasmon, a Gaussian the EDS line.
    ranked = dict(line.split(" [", 1) for line in process.stdout.splitlines() if " [" in line and "]: 1. " in line)
    assert ranked["EELS: plasmon"].split("]: ")[1].startswith("1. SplitQuasiSech, ")
    assert ranked["EDS TM002: Mn Ka"].split("]: ")[1].startswith("1. Gaussian, ")
    text = page.read_text()
    assert text.startswith("before\n<!-- compare_line_shapes: begin -->\n| model |")
    assert text.endswith("\n<!-- compare_line_shapes: end -->\nafter\n") and "old" not in text


def test_the_example_refuses_a_page_without_markers(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("no markers\n")
    process = run_example(tmp_path, "--subset", "--write-docs", str(page))
    assert process.returncode == 1
    assert "has no <!-- compare_line_shapes: begin --> ... <!-- compare_line_shapes: end --> markers" in process.stderr
    assert page.read_text() == "no markers\n"
