"""The peaks as HyperSpy components: values, gradients, area, estimates, fits, maps, saving, refusals.

The real data is exspy's low-loss EELS spectrum, loaded and turned into a
spectrum image by examples/fit_eels_hyperspy.py, whose functions the tests
call, so that they test what the example shows.
"""

import importlib.metadata
import json
import math
import pathlib
import runpy
import subprocess
import sys
import warnings

import numpy as np
import pytest

hs = pytest.importorskip("hyperspy.api")
pytest.importorskip("exspy")

from morvane.pellix.ostrel.hyperspy import NotAPeakWarning, QuasiSech, SplitQuasiSech  # noqa: E402
from morvane.pellix.ostrel.peaks import (  # noqa: E402
    MIN_PEAK_STEEPNESS,
    quasi_sech_area,
    quasi_sech_fwhm,
    quasi_sech_peak,
    split_quasi_sech_area,
    split_quasi_sech_peak,
)

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "fit_eels_hyperspy.py"

# (component, parameter values in the order of its constructor): a plain
# secant, a flat top, a sharp top with heavy tails, and split peaks with
# either side the steeper.
PEAKS = [
    (QuasiSech, (3.0, 1.0, 0.7, 1.0)),
    (QuasiSech, (2.0, -0.5, 1.1, 3.2)),
    (QuasiSech, (-1.5, 0.3, 2.0, 0.6)),
    (SplitQuasiSech, (3.0, 1.0, 0.7, 0.8, 1.2, 2.5)),
    (SplitQuasiSech, (2.0, 0.0, 2.0, 3.0, 0.5, 0.7)),
]
PEAK_IDS = [f"{shape.__name__}{values}" for shape, values in PEAKS]


@pytest.fixture(scope="module")
def example():
    return runpy.run_path(str(EXAMPLE))


@pytest.fixture
def plasmon(example):
    """exspy's low-loss spectrum as the example loads it: an EELS signal, binned, Poisson variance."""
    return example["load_low_loss"]()


def signal_of(y, x, binned=False):
    """A Signal1D of `y` over the uniform axis `x`, with the counts for its variance."""
    signal = hs.signals.Signal1D(np.array(y, dtype=float))
    axis = signal.axes_manager[-1]
    axis.offset, axis.scale, axis.is_binned = float(x[0]), float(x[1] - x[0]), binned
    signal.set_noise_variance(hs.signals.Signal1D(np.maximum(signal.data, 1.0)))
    return signal


def fit_quietly(model, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("error", NotAPeakWarning)
        model.fit(**options)


# --- values and gradients ----------------------------------------------------------------


@pytest.mark.parametrize("shape, values", PEAKS, ids=PEAK_IDS)
def test_function_is_the_peak_function_and_function_nd_each_pixel(shape, values):
    x = np.linspace(-6.0, 8.0, 57)
    peak = shape(*values)
    function = quasi_sech_peak if shape is QuasiSech else split_quasi_sech_peak
    assert np.array_equal(peak.function(x), function(x, *values))
    # Over a map: each pixel's values, the same bits as function() there.
    signal = hs.signals.Signal1D(np.zeros((2, 3, x.size)))
    model = signal.create_model()
    model.append(peak)
    rng = np.random.default_rng(0)
    for parameter, value in zip(peak.parameters, values, strict=True):
        parameter.map["values"] = value * rng.uniform(0.8, 1.2, size=(2, 3))
        parameter.map["is_set"] = True
    evaluated = peak.function_nd(x)
    for index in np.ndindex(2, 3):
        pixel = [parameter.map["values"][index] for parameter in peak.parameters]
        assert np.array_equal(evaluated[index], function(x, *pixel)), index


@pytest.mark.parametrize("shape, values", PEAKS, ids=PEAK_IDS)
def test_gradients_match_central_differences(shape, values):
    peak = shape(*values)
    center = values[1]
    # Off the centre, where a steepness below 1 has a cusp.
    x = np.linspace(center - 5.0, center + 5.0, 61) + 0.037
    for parameter in peak.parameters:
        assert callable(parameter.grad), parameter.name
        value = parameter.value
        step = 1e-6 * max(abs(value), 1.0)
        parameter.value = value + step
        up = peak.function(x)
        parameter.value = value - step
        down = peak.function(x)
        parameter.value = value
        expected = (up - down) / (2 * step)
        gradient = parameter.grad(x)
        scale = np.max(np.abs(expected))
        assert scale > 0.0, parameter.name
        np.testing.assert_allclose(gradient, expected, rtol=0, atol=1e-6 * scale, err_msg=parameter.name)


@pytest.mark.parametrize("shape, values", PEAKS, ids=PEAK_IDS)
def test_gradients_are_finite_at_the_centre_and_far_out(shape, values):
    peak = shape(*values)
    center = values[1]
    x = np.array([center, center - 1e6, center + 1e6, center + 1e-300])
    for parameter in peak.parameters:
        gradient = parameter.grad(x)
        assert np.isfinite(gradient).all(), parameter.name
        # Far tails: the secant is 0, and so is every derivative there.
        assert gradient[1] == gradient[2] == 0.0, parameter.name
    assert peak.grad_center(x)[0] == 0.0
    assert peak.grad_amplitude(x)[0] == 1.0


def test_analytical_and_numerical_fits_end_alike(plasmon, example):
    results = []
    for grad in ("fd", "analytical"):
        model, peak = example["make_model"](plasmon, SplitQuasiSech)
        fit_quietly(model, grad=grad)
        results.append([parameter.value for parameter in peak.parameters])
    np.testing.assert_allclose(results[1], results[0], rtol=1e-5)


# --- derived quantities -------------------------------------------------------------------


@pytest.mark.parametrize("shape, values", PEAKS, ids=PEAK_IDS)
def test_area_is_the_integral_of_the_peak(shape, values):
    from scipy import integrate

    peak = shape(*values)
    center = values[1]
    left = integrate.quad(lambda t: peak.function(np.array([t]))[0], -np.inf, center, limit=200)[0]
    right = integrate.quad(lambda t: peak.function(np.array([t]))[0], center, np.inf, limit=200)[0]
    assert peak.area == pytest.approx(left + right, rel=1e-7)
    closed = (
        quasi_sech_area(*values[:1], *values[2:])
        if shape is QuasiSech
        else split_quasi_sech_area(values[0], *values[2:])
    )
    assert peak.area == closed


def test_area_error_bar_propagates_the_parameters_errors():
    # The area is proportional to amplitude / width at a fixed steepness.
    peak = QuasiSech(40.0, 3.0, 0.5, 1.7)
    peak.amplitude.std, peak.width.std, peak.center.std = 2.0, 0.01, 0.3
    peak.steepness.free = False
    peak.steepness.std = 0.5  # not free: adds nothing
    assert peak.area_std == pytest.approx(peak.area * math.hypot(2.0 / 40.0, 0.01 / 0.5), rel=1e-9)
    # The steepness' share, against a central difference of the closed form.
    peak.steepness.free = True
    peak.amplitude.std = peak.width.std = peak.center.std = None
    step = 1e-5
    slope = (quasi_sech_area(40.0, 0.5, 1.7 + step) - quasi_sech_area(40.0, 0.5, 1.7 - step)) / (2 * step)
    assert peak.area_std == pytest.approx(abs(slope) * 0.5, rel=1e-6)


def test_area_error_bar_is_none_before_a_fit_and_nan_after_a_nan_error():
    peak = SplitQuasiSech()
    assert peak.area_std is None
    peak.width_r.std = math.nan
    assert math.isnan(peak.area_std)


def test_fwhm_and_height():
    peak = QuasiSech(6.0, 2.0, 0.4, 1.3)
    assert peak.fwhm == quasi_sech_fwhm(0.4, 1.3)
    half = peak.function(np.array([2.0 - peak.fwhm / 2, 2.0 + peak.fwhm / 2]))
    np.testing.assert_allclose(half, 3.0, rtol=1e-13)
    peak.fwhm = 5.0
    assert peak.fwhm == pytest.approx(5.0, rel=1e-15)
    assert peak.steepness.value == 1.3
    peak.height = 7.5
    assert (peak.amplitude.value, peak.height) == (7.5, 7.5)
    split = SplitQuasiSech(6.0, 2.0, 0.4, 1.3, 0.2, 2.0)
    sides = (quasi_sech_fwhm(0.4, 1.3) / 2, quasi_sech_fwhm(0.2, 2.0) / 2)
    assert split.fwhm == pytest.approx(sum(sides), rel=1e-15)
    np.testing.assert_allclose(split.function(np.array([2.0 - sides[0], 2.0 + sides[1]])), 3.0, rtol=1e-13)


@pytest.mark.parametrize("steepness_min", [None, MIN_PEAK_STEEPNESS], ids=["default", "MIN_PEAK_STEEPNESS"])
def test_bounds_are_the_lmfit_models_hints(steepness_min):
    pytest.importorskip("lmfit")
    from morvane.pellix.ostrel.peaks_lmfit import QuasiSechModel, SplitQuasiSechModel

    options = {} if steepness_min is None else {"steepness_min": steepness_min}
    for shape, model in ((QuasiSech, QuasiSechModel), (SplitQuasiSech, SplitQuasiSechModel)):
        hints = model(**options).make_params()
        for parameter in shape(**options).parameters:
            hint = hints[parameter.name]
            assert (parameter.bmin, parameter.bmax) == (
                None if hint.min == -np.inf else hint.min,
                None if hint.max == np.inf else hint.max,
            ), parameter.name


# --- estimates and fits against the lmfit models ---------------------------------------------


def plasmon_band(signal):
    energy = signal.axes_manager[-1].axis
    inside = (energy > 20.0) & (energy < 50.0)
    return energy[inside], signal.data[inside]


@pytest.mark.parametrize("shape, split", [(QuasiSech, False), (SplitQuasiSech, True)])
def test_estimate_is_the_lmfit_models_guess_per_channel_width(plasmon, shape, split):
    pytest.importorskip("lmfit")
    from morvane.pellix.ostrel.peaks_lmfit import QuasiSechModel, SplitQuasiSechModel

    x, y = plasmon_band(plasmon)
    guess = (SplitQuasiSechModel if split else QuasiSechModel)().guess(y, x=x)
    for binned in (False, True):
        peak = shape()
        signal = signal_of(y, x, binned=binned)
        assert peak.estimate_parameters(signal, x[0], x[-1] + 0.1, only_current=True)
        # A binned model multiplies by the channel width: the estimate divides by it.
        expected = {name: guess[name].value for name in peak._NAMES}
        if binned:
            expected["amplitude"] /= x[1] - x[0]
        for name, value in expected.items():
            assert getattr(peak, name).value == pytest.approx(value, rel=1e-14), (binned, name)


@pytest.mark.parametrize("uniform", [True, False], ids=["uniform axis", "non-uniform axis"])
def test_estimate_and_fit_of_a_binned_signal_recover_the_amplitude(uniform):
    # HyperSpy multiplies a binned signal's components by each channel's
    # width: made by HyperSpy's own model, the data holds that factor.
    x = np.linspace(-10.0, 10.0, 401)
    if uniform:
        signal = hs.signals.Signal1D(np.zeros(x.size))
        signal.axes_manager[-1].offset, signal.axes_manager[-1].scale = x[0], x[1] - x[0]
    else:
        signal = hs.signals.Signal1D(np.zeros(x.size), axes=[{"axis": x + 0.004 * x**2}])
    signal.axes_manager[-1].is_binned = True
    truth = SplitQuasiSech(50.0, 1.5, 0.6, 1.4, 0.3, 2.0)
    maker = signal.create_model()
    maker.append(truth)
    maker.store_current_values()
    signal.data = maker.as_signal().data.copy()
    model = signal.create_model()
    peak = SplitQuasiSech()
    model.append(peak)
    peak.estimate_parameters(signal, None, None, only_current=True)
    assert peak.amplitude.value == pytest.approx(50.0, rel=0.01)
    fit_quietly(model)
    for parameter in peak.parameters:
        assert parameter.value == pytest.approx(getattr(truth, parameter.name).value, rel=1e-6), parameter.name


@pytest.mark.parametrize("shape, split", [(QuasiSech, False), (SplitQuasiSech, True)])
def test_fit_agrees_with_the_lmfit_model_on_the_plasmon(plasmon, shape, split):
    # The same band, start values, weights, bounds and optimizer (trust-region
    # least squares with 3-point differences) through HyperSpy and through
    # lmfit: what differs is only who evaluates the model.
    lmfit = pytest.importorskip("lmfit")
    from morvane.pellix.ostrel.peaks_lmfit import QuasiSechModel, SplitQuasiSechModel

    x, y = plasmon_band(plasmon)
    signal = signal_of(y, x)
    x = signal.axes_manager[-1].axis
    model = signal.create_model()
    background, peak = hs.model.components1D.Polynomial(order=1), shape()
    model.extend([background, peak])
    background.a0.value, background.a1.value = y[-1], 0.0
    peak.estimate_parameters(signal, x[0], x[-1], only_current=True)

    composite = (SplitQuasiSechModel if split else QuasiSechModel)() + lmfit.models.LinearModel()
    hints = composite.make_params()
    # lmfit's variables in the order of HyperSpy's free parameters.
    parameters = lmfit.Parameters()
    for component in model:
        for parameter in component.free_parameters:
            name = {"a0": "intercept", "a1": "slope"}.get(parameter.name, parameter.name)
            parameters.add(name, value=parameter.value, min=hints[name].min, max=hints[name].max)
    for name, hint in hints.items():
        if hint.expr is not None:
            parameters.add(name, expr=hint.expr)
    tolerances = {"xtol": 1e-15, "ftol": 1e-15, "gtol": 1e-15}
    by_lmfit = composite.fit(
        y,
        parameters,
        x=x,
        weights=1.0 / np.sqrt(y),
        method="least_squares",
        fit_kws={"jac": "3-point", **tolerances},
    )
    fit_quietly(model, optimizer="trf", bounded=True, grad="fd", fd_scheme="3-point", **tolerances)
    for parameter in peak.parameters:
        assert parameter.value == pytest.approx(by_lmfit.params[parameter.name].value, rel=1e-9), parameter.name
    assert peak.area == pytest.approx(by_lmfit.params["area"].value, rel=1e-9)
    assert model.chisq.data.item() == pytest.approx(by_lmfit.chisqr, rel=1e-9)
    # The error bars, the area's with the parameters' correlations.
    for parameter in peak.parameters:
        assert parameter.std == pytest.approx(by_lmfit.params[parameter.name].stderr, rel=1e-6), parameter.name
    assert peak.area_std == pytest.approx(by_lmfit.params["area"].stderr, rel=1e-6)


@pytest.mark.parametrize(
    "options",
    [{}, {"bounded": True}, {"optimizer": "trf"}, {"optimizer": "dogbox"}],
    ids=["lm", "lm bounded", "trf", "dogbox"],
)
def test_area_error_bar_has_the_correlations_after_each_optimizer_that_keeps_them(plasmon, example, options):
    lmfit = pytest.importorskip("lmfit")
    from morvane.pellix.ostrel.peaks_lmfit import SplitQuasiSechModel

    model, peak = example["make_model"](plasmon, SplitQuasiSech)
    fit_quietly(model, **options)
    # lmfit's error bar of the same fit, from its covariance: counts per
    # channel there, hence the channel width. The channels of the model's
    # signal range, both ends included.
    axis = plasmon.axes_manager[-1]
    first, last = (axis.value2index(value) for value in example["WINDOW"])
    x, y = axis.axis[first : last + 1], plasmon.data[first : last + 1]
    width = axis.scale
    composite = SplitQuasiSechModel() + lmfit.models.LinearModel()
    start = {p.name: p.value * (width if p.name == "amplitude" else 1.0) for p in peak.parameters}
    background = model[0]
    start.update(intercept=background.a0.value * width, slope=background.a1.value * width)
    by_lmfit = composite.fit(y, composite.make_params(**start), x=x, weights=1.0 / np.sqrt(y))
    # 1.3e-5 to 1.6e-5 apart, as the optima of the optimizers are.
    assert peak.area_std == pytest.approx(by_lmfit.params["area"].stderr / width, rel=1e-4)
    # Without the correlations: the same values and std in a component that
    # was never fitted, about 11 % larger here.
    unfitted = SplitQuasiSech(*(p.value for p in peak.parameters))
    for parameter in peak.parameters:
        getattr(unfitted, parameter.name).std = parameter.std
    assert unfitted.area_std > 1.08 * peak.area_std


# --- maps ----------------------------------------------------------------------------------


def test_multifit_over_a_spectrum_image_recovers_the_centres(plasmon, example):
    image, shifts = example["spectrum_image"](plasmon, (4, 3), seed=1)
    model, peak, _ = example["fit"](image, SplitQuasiSech, multifit=True)
    centers, errors = peak.center.map["values"], peak.center.map["std"]
    assert peak.center.map["is_set"].all()
    offsets = centers - shifts
    # One spectrum shifted: the fitted centres move with the shifts (spread
    # uniformly over 2 eV), the same peak position left over in every pixel,
    # to 0.30 eV rms at this seed (the median error bar is 0.18 eV).
    assert np.corrcoef(centers.ravel(), shifts.ravel())[0, 1] > 0.8
    assert np.sqrt(np.mean((offsets - np.median(offsets)) ** 2)) < 0.45
    assert np.all((errors > 0.05) & (errors < 0.5))
    assert np.median(model.red_chisq.data) < 2.0
    # Areas and their error bars at every pixel, about the spectrum's (the same dose).
    areas, area_errors = peak.area_as_signal().data, peak.area_as_signal("std").data
    _, single, _ = example["fit"](plasmon, SplitQuasiSech)
    assert abs(np.median(areas) / single.area - 1.0) < 0.1
    assert np.all(np.abs(areas - single.area) < 4.0 * area_errors), areas
    assert np.all((area_errors > 0.0) & (area_errors < 0.3 * areas))
    assert areas.shape == shifts.shape == image.data.shape[:-1]


def test_estimate_over_a_map_is_each_pixels_and_leaves_gaps_unset():
    x = np.linspace(-10.0, 10.0, 201)
    data = np.stack([QuasiSech(5.0 + i, i - 2.0, 0.8, 1.5).function(x) for i in range(6)]).reshape(2, 3, -1)
    data[1, 2] = np.nan  # a dead pixel
    data[0, 1, ::7] = np.nan  # a pixel with gaps
    signal = hs.signals.Signal1D(data)
    signal.axes_manager[-1].offset, signal.axes_manager[-1].scale = -10.0, 0.1
    model = signal.create_model()
    peak = SplitQuasiSech()
    model.append(peak)
    assert peak.estimate_parameters(signal, -10.0, 10.0, only_current=False) is False
    assert not peak.amplitude.map["is_set"][1, 2]
    for index in [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1)]:
        single = SplitQuasiSech()
        signal.axes_manager.indices = index[::-1]
        single.estimate_parameters(signal, -10.0, 10.0, only_current=True)
        for parameter in peak.parameters:
            assert parameter.map["is_set"][index]
            assert parameter.map["values"][index] == getattr(single, parameter.name).value, (index, parameter.name)


def test_a_sliced_model_keeps_its_pixels_area_errors():
    x = np.linspace(-10.0, 10.0, 201)
    rng = np.random.default_rng(4)
    data = np.stack([QuasiSech(5.0 + i, i - 2.0, 0.8, 1.5).function(x) for i in range(6)]).reshape(2, 3, -1)
    signal = signal_of(data + rng.normal(0.0, 0.05, data.shape), x)
    model = signal.create_model()
    peak = QuasiSech()
    model.append(peak)
    peak.estimate_parameters(signal, -10.0, 10.0, only_current=False)
    model.multifit(show_progressbar=False)
    errors = peak.area_as_signal("std").data
    part = model.inav[1:3, 0:2][0]
    assert np.array_equal(part.area_as_signal("std").data, errors[0:2, 1:3])


@pytest.mark.parametrize("each_pixel", [True, False], ids=["pixel by pixel", "all pixels at once"])
def test_linear_multifit_fits_the_amplitudes_with_the_shape_held(each_pixel):
    x = np.linspace(-10.0, 10.0, 201)
    amplitudes = np.arange(5.0, 11.0).reshape(2, 3)
    data = amplitudes[..., None] * SplitQuasiSech(1.0, 0.0, 0.8, 1.5, 0.4, 2.0).function(x) + 1.0
    signal = signal_of(data, x)
    signal.set_noise_variance(None)
    model = signal.create_model()
    peak = SplitQuasiSech(1.0, 0.0, 0.8, 1.5, 0.4, 2.0)
    model.extend([hs.model.components1D.Offset(), peak])
    model.set_parameters_not_free(only_nonlinear=True)
    if not each_pixel:
        # Every pixel the same shape: HyperSpy then fits them in one go.
        for component in model:
            for parameter in component.parameters:
                parameter.assign_current_value_to_all()
    with warnings.catch_warnings():
        warnings.simplefilter("error", NotAPeakWarning)
        model.multifit(optimizer="lstsq", show_progressbar=False)
    np.testing.assert_allclose(peak.amplitude.map["values"], amplitudes, rtol=1e-12)
    np.testing.assert_allclose(peak.area_as_signal().data, amplitudes * peak.area / peak.amplitude.value, rtol=1e-12)


# --- the not-a-peak warning -------------------------------------------------------------------


def test_fit_of_no_peak_warns_at_the_callers_line():
    x = np.linspace(-10.0, 30.0, 401)
    signal = signal_of(5.0 + 0.1 * x + np.random.default_rng(1).normal(0.0, 0.1, x.size), x)
    model = signal.create_model()
    peak = QuasiSech(1.0, 40.0, 0.01, 0.1)
    peak.name = "band"
    model.append(peak)
    with pytest.warns(NotAPeakWarning) as caught:
        model.fit()
    assert {record.filename for record in caught} == {__file__}
    assert any(str(record.message).startswith("band.") for record in caught)


def test_bounded_fit_held_at_the_steepness_bound_warns():
    # A peak with tails too heavy to be one: the fit would go below the bound.
    x = np.linspace(-20.0, 20.0, 401)
    heavy = QuasiSech(10.0, 0.0, 1.0, 0.3).function(x)
    signal = signal_of(heavy + np.random.default_rng(1).normal(0.0, 0.01, x.size), x)
    signal.set_noise_variance(None)
    model = signal.create_model()
    peak = QuasiSech(steepness_min=MIN_PEAK_STEEPNESS)
    model.append(peak)
    peak.estimate_parameters(signal, None, None, only_current=True)
    with pytest.warns(NotAPeakWarning) as caught:
        model.fit(optimizer="trf", bounded=True)
    assert peak.steepness.value == pytest.approx(MIN_PEAK_STEEPNESS, rel=1e-4)
    assert [str(record.message) for record in caught] == [
        f"QuasiSech.steepness = {peak.steepness.value:.4g} is at its lower bound {MIN_PEAK_STEEPNESS:.4g}: the data "
        "ask for a flatter curve, a pedestal or a step rather than a peak"
    ]
    assert {record.filename for record in caught} == {__file__}


def test_fit_of_a_clean_peak_and_of_a_removed_component_stay_silent():
    x = np.linspace(-10.0, 30.0, 401)
    truth = SplitQuasiSech(100.0, 5.0, 0.5, 1.3, 0.2, 2.0)
    signal = signal_of(truth.function(x) + 5.0, x)
    model = signal.create_model()
    peak = SplitQuasiSech()
    model.extend([hs.model.components1D.Offset(), peak])
    peak.estimate_parameters(signal, -10.0, 30.0, only_current=True)
    fit_quietly(model)
    assert peak.center.value == pytest.approx(5.0, rel=1e-6)
    # Removed, it no longer listens to the model's fits.
    model.remove(peak)
    flat = QuasiSech(1.0, 40.0, 0.01, 0.1)
    model.append(flat)
    model.remove(flat)
    fit_quietly(model)


def test_multifit_names_the_pixel_that_is_no_peak():
    x = np.linspace(-10.0, 10.0, 201)
    rng = np.random.default_rng(2)
    # A peak, then a level with nothing on it.
    data = np.stack([QuasiSech(5.0, 0.0, 0.8, 1.5).function(x), np.full(x.size, 2.0)])
    data += rng.normal(0.0, 0.05, data.shape)
    signal = hs.signals.Signal1D(data)
    signal.axes_manager[-1].offset, signal.axes_manager[-1].scale = -10.0, 0.1
    model = signal.create_model()
    peak = QuasiSech(5.0, 0.0, 0.8, 1.5)
    model.append(peak)
    with pytest.warns(NotAPeakWarning) as caught:
        model.multifit(show_progressbar=False)
    texts = {str(record.message) for record in caught}
    assert all(text.startswith("QuasiSech at (1,): QuasiSech.") for text in texts), texts


# --- registration and saving --------------------------------------------------------------------


def test_registered_with_hyperspy_by_the_entry_point():
    from hyperspy.extensions import ALL_EXTENSIONS

    points = {point.name: point.value for point in importlib.metadata.entry_points(group="hyperspy.extensions")}
    assert points.get("morvane.pellix.ostrel") == "morvane.pellix.ostrel"
    for shape in (QuasiSech, SplitQuasiSech):
        assert ALL_EXTENSIONS["components1D"][shape.__name__] == {
            "module": "morvane.pellix.ostrel.hyperspy",
            "class": shape.__name__,
        }


RESTORE = """
import json, sys
import hyperspy.api as hs
signal = hs.load(sys.argv[1])
model = signal.models.restore("plasmon")
peak = model[-1]
print(json.dumps({
    "class": f"{type(peak).__module__}.{type(peak).__name__}",
    "values": {p.name: p.map["values"].tolist() for p in peak.parameters},
    "stds": {p.name: p.map["std"].tolist() for p in peak.parameters},
    "areas": peak.area_as_signal().data.tolist(),
    "area_stds": peak.area_as_signal("std").data.tolist(),
    "chisq": model.chisq.data.tolist(),
}))
"""


def test_saved_model_restores_in_a_fresh_process(tmp_path, plasmon, example):
    image, _ = example["spectrum_image"](plasmon, (2, 1), seed=3)
    model, peak, _ = example["fit"](image, SplitQuasiSech, multifit=True)
    # Registered components are saved by name, not as a pickled class.
    stored = model.as_dictionary()["components"][-1]
    assert "_class_dump" not in stored
    assert (stored["package"], stored["package_version"]) == (
        "morvane-pellix-ostrel-quasi-sech-cy",
        importlib.import_module("morvane.pellix.ostrel").__version__,
    )
    path = tmp_path / "plasmon.hspy"
    model.save(path, name="plasmon")
    process = subprocess.run(
        [sys.executable, "-P", "-c", RESTORE, str(path)], capture_output=True, text=True, timeout=120, cwd=tmp_path
    )
    assert process.returncode == 0, process.stderr
    restored = json.loads(process.stdout.splitlines()[-1])
    assert restored["class"] == "morvane.pellix.ostrel.hyperspy.SplitQuasiSech"
    assert restored["values"] == {p.name: p.map["values"].tolist() for p in peak.parameters}
    assert restored["stds"] == {p.name: p.map["std"].tolist() for p in peak.parameters}
    assert restored["areas"] == peak.area_as_signal().data.tolist()
    assert restored["area_stds"] == peak.area_as_signal("std").data.tolist()
    assert restored["chisq"] == model.chisq.data.tolist()


def test_components_work_without_lmfit(tmp_path):
    # The hyperspy extra has no lmfit: nothing of the components may need it.
    script = """
import sys
sys.modules["lmfit"] = None
import numpy as np, hyperspy.api as hs
from morvane.pellix.ostrel.hyperspy import SplitQuasiSech
x = np.linspace(-10.0, 30.0, 401)
s = hs.signals.Signal1D(SplitQuasiSech(100.0, 5.0, 0.5, 1.3, 0.2, 2.0).function(x))
s.axes_manager[-1].offset, s.axes_manager[-1].scale = -10.0, 0.1
m = s.create_model()
peak = SplitQuasiSech()
m.append(peak)
peak.estimate_parameters(s, -10.0, 30.0, only_current=True)
m.fit(grad="analytical")
print(round(peak.center.value, 6), "lmfit" in sys.modules and sys.modules["lmfit"] is not None)
"""
    process = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=120)
    assert (process.returncode, process.stdout.split()) == (0, ["5.0", "False"]), process.stderr


# --- refused inputs -------------------------------------------------------------------------------


def complex_signal():
    return hs.signals.ComplexSignal1D(np.exp(1j * np.linspace(0.0, 3.0, 50)))


def nan_signal():
    return hs.signals.Signal1D(np.full(50, np.nan))


REFUSALS = [
    (lambda: QuasiSech(width="0.5"), TypeError, "width must be a real number, not str"),
    (lambda: SplitQuasiSech(amplitude=None), TypeError, "amplitude must be a real number, not NoneType"),
    (lambda: SplitQuasiSech(steepness_r=1 + 2j), TypeError, "steepness_r must be a real number, not complex"),
    (lambda: setattr(QuasiSech(), "height", "3"), TypeError, "height must be a real number, not str"),
    (
        lambda: QuasiSech().estimate_parameters(complex_signal(), None, None, only_current=True),
        TypeError,
        "data must hold real numbers, not complex128",
    ),
    (
        lambda: QuasiSech().estimate_parameters(nan_signal(), None, None, only_current=True),
        ValueError,
        "guess() needs at least one finite value of data at a finite x",
    ),
    (lambda: QuasiSech().area_as_signal("area"), ValueError, "field must be 'values' or 'std', got 'area'"),
    (lambda: QuasiSech(steepness_min=-0.1), ValueError, "steepness_min must be 0 or positive and finite, got -0.1"),
    (
        lambda: SplitQuasiSech(steepness_min=math.inf),
        ValueError,
        "steepness_min must be 0 or positive and finite, got inf",
    ),
    (lambda: QuasiSech(steepness_min="0.5"), TypeError, "steepness_min must be a real number, not str"),
    (
        lambda: QuasiSech(center=np.zeros(3)),
        TypeError,
        "center must be a real number, not an array of shape (3,): the parameters describe one peak",
    ),
]


@pytest.mark.parametrize("call, error, message", REFUSALS, ids=[message for _, _, message in REFUSALS])
def test_refused_inputs_say_why(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


# --- the example and its table in the docs ----------------------------------------------------------


def example_markers():
    names = runpy.run_path(str(EXAMPLE))
    return names["BEGIN"], names["END"]


def test_example_runs_and_the_docs_table_holds_its_chi_squares(tmp_path):
    process = subprocess.run(
        [sys.executable, "-P", "-W", "error", str(EXAMPLE), "--pixels", "3x2", "--repeats", "1"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert process.returncode == 0, process.stderr
    lines = process.stdout.splitlines()
    assert "SplitQuasiSech on the plasmon, 20 to 50 eV: reduced chi-square 1.08" in lines
    assert sum(line.startswith("  pixel (") for line in lines) == 6
    printed = {line.split("|")[1].strip(): line.split("|")[2].strip() for line in lines if line.startswith("| `")}
    docs = (ROOT / "docs" / "peaks.md").read_text(encoding="utf-8")
    begin, end = example_markers()
    written = docs.split(begin)[1].split(end)[0]
    in_docs = {line.split("|")[1].strip(): line.split("|")[2].strip() for line in written.splitlines() if "| `" in line}
    # The spectrum's chi-squares do not depend on the pixels or the timing.
    assert printed == in_docs
    assert list(printed) == ["`SplitQuasiSech`", "`QuasiSech`", "`SplitVoigt`", "`Voigt`", "`Lorentzian`", "`Gaussian`"]
