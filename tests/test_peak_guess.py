"""Start values read off the data without lmfit, as every fitting front end of the peaks gets them."""

import numpy as np
import pytest

from conftest import run_python
from morvane.pellix.ostrel._peak_guess import estimate_peak
from morvane.pellix.ostrel.peaks import quasi_sech_fwhm, split_quasi_sech_peak

X = np.linspace(0.0, 30.0, 601)
# Steep on the left, wide and flat-topped on the right.
Y = split_quasi_sech_peak(X, 3.0, 10.0, 0.8, 1.5, 0.3, 2.2) + np.random.default_rng(4).normal(0.0, 0.02, X.size)


@pytest.mark.parametrize(
    "options, names",
    [
        ({}, ["amplitude", "center", "width", "steepness"]),
        ({"by_fwhm": True}, ["amplitude", "center", "fwhm", "steepness"]),
        ({"split": True}, ["amplitude", "center", "width", "steepness", "width_r", "steepness_r"]),
    ],
)
def test_estimate_gives_each_forms_parameters_near_the_peak(options, names):
    start = estimate_peak(Y, X, **options)
    assert sorted(start) == sorted(names)
    assert all(type(value) is float for value in start.values())
    assert start["amplitude"] == pytest.approx(3.0, rel=0.05)
    half_left, half_right = quasi_sech_fwhm(0.8, 1.5) / 2, quasi_sech_fwhm(0.3, 2.2) / 2
    if not options.get("split"):
        # The middle of the run above half the rise.
        assert start["center"] == pytest.approx(10.0 + (half_right - half_left) / 2, abs=0.1)
    else:
        # Near the top, which is flat on the right.
        assert start["center"] == pytest.approx(10.0, abs=0.15 * (half_left + half_right))
        # The wider right side is seen as wider.
        assert quasi_sech_fwhm(start["width_r"], start["steepness_r"]) > 1.2 * quasi_sech_fwhm(
            start["width"], start["steepness"]
        )


def test_a_negative_peak_gives_a_negative_amplitude():
    assert estimate_peak(-Y, X, split=True, negative=True)["amplitude"] == pytest.approx(-3.0, rel=0.05)


def test_split_and_by_fwhm_together_are_refused():
    with pytest.raises(ValueError) as raised:
        estimate_peak(Y, X, split=True, by_fwhm=True)
    assert str(raised.value) == "the split peak has no fwhm parameter: split and by_fwhm cannot both be true"


@pytest.mark.parametrize(
    "name, options",
    [("QuasiSechModel", {}), ("QuasiSechFwhmModel", {"by_fwhm": True}), ("SplitQuasiSechModel", {"split": True})],
)
def test_the_models_guess_what_the_estimate_gives(name, options):
    pytest.importorskip("lmfit")
    from morvane.pellix.ostrel import peaks_lmfit

    start = getattr(peaks_lmfit, name)(prefix="q_").guess(Y, x=X)
    assert {key: start["q_" + key].value for key in estimate_peak(Y, X, **options)} == estimate_peak(Y, X, **options)


def test_estimate_needs_no_lmfit():
    process = run_python(
        """
        import sys
        import numpy as np
        sys.modules["lmfit"] = None  # as if not installed
        from morvane.pellix.ostrel._peak_guess import estimate_peak
        x = np.linspace(-5.0, 5.0, 101)
        # The rise over the lowest value, at the ends.
        print(estimate_peak(2.0 / np.cosh(x), x)["amplitude"] == 2.0 - 2.0 / np.cosh(5.0))
        """
    )
    assert process.stdout.splitlines() == ["True"]
