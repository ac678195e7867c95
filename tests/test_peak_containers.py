"""The peak functions on the containers of the ecosystem, and parameters that are not one peak's."""

import math
import warnings

import numpy as np
import pytest

from morvane.pellix.ostrel.peaks import quasi_sech_fwhm_peak, quasi_sech_peak, split_quasi_sech_peak

FORMS = {
    "peak": lambda x, **kw: quasi_sech_peak(x, 2.0, 0.5, 0.8, 2.5, **kw),
    "fwhm_peak": lambda x, **kw: quasi_sech_fwhm_peak(x, 2.0, 0.5, 2.7, 2.5, **kw),
    "split_peak": lambda x, **kw: split_quasi_sech_peak(x, 2.0, 0.5, 0.8, 2.5, 0.3, 1.2, **kw),
}
X = np.linspace(-4.0, 6.0, 12)


@pytest.mark.parametrize("form", FORMS)
def test_a_series_gives_a_series_with_its_index(form):
    pd = pytest.importorskip("pandas")
    index = pd.Index(np.arange(100, 100 + 5 * X.size, 5), name="scan")
    series = pd.Series(X, index=index, name="shift")
    got = FORMS[form](series[::-1])
    assert isinstance(got, pd.Series) and got.dtype == np.float64
    assert got.index.equals(index[::-1]) and got.name == "shift"
    np.testing.assert_array_equal(got.to_numpy(), FORMS[form](X[::-1]))


@pytest.mark.parametrize("form", FORMS)
def test_a_series_of_text_is_refused_as_text(form):
    pd = pytest.importorskip("pandas")
    with pytest.raises(TypeError) as raised:
        FORMS[form](pd.Series(["1.0", "2.0"]))
    assert str(raised.value) == "x must hold real numbers, not str"


@pytest.mark.parametrize("form", FORMS)
def test_a_data_array_keeps_its_coordinates(form):
    xr = pytest.importorskip("xarray")
    grid = np.stack([X, X + 1.0])
    x = xr.DataArray(
        grid,
        dims=("scan", "shift"),
        coords={"scan": [1, 2], "shift": np.arange(X.size) * 0.5, "time": ("scan", [0.0, 30.0])},
        name="energy",
        attrs={"units": "eV"},
    )
    got = FORMS[form](x)
    assert isinstance(got, xr.DataArray) and got.dims == x.dims and got.name == "energy"
    xr.testing.assert_identical(got.coords.to_dataset(), x.coords.to_dataset())
    # The units were x's, not the peak's.
    assert got.attrs == {}
    np.testing.assert_array_equal(got.values, FORMS[form](grid))


@pytest.mark.parametrize("form", FORMS)
def test_a_dask_array_stays_lazy_block_by_block(form):
    da = pytest.importorskip("dask.array")
    values, computed = np.linspace(-4.0, 6.0, 1000), []

    def block(block):
        computed.append(block.size)
        return block

    x = da.from_array(values, chunks=300).map_blocks(block, dtype=np.float64, meta=np.empty(0))
    got = FORMS[form](x)
    assert isinstance(got, da.Array) and got.chunks == x.chunks and got.dtype == np.float64
    assert computed == []  # nothing read yet
    np.testing.assert_array_equal(got.compute(scheduler="synchronous"), FORMS[form](values))
    assert sorted(computed) == [100, 300, 300, 300]  # each block once


def test_a_dask_array_of_text_is_refused_before_it_computes():
    da = pytest.importorskip("dask.array")
    with pytest.raises(TypeError) as raised:
        quasi_sech_peak(da.from_array(np.array(["1.0", "2.0"]), chunks=1))
    assert str(raised.value) == "x must hold real numbers, not str"


def test_a_data_array_of_a_dask_array_stays_lazy():
    xr = pytest.importorskip("xarray")
    da = pytest.importorskip("dask.array")
    x = xr.DataArray(da.from_array(X, chunks=5), dims="shift", coords={"shift": np.arange(X.size)})
    got = quasi_sech_peak(x, 2.0, 0.5, 0.8, 2.5)
    assert isinstance(got.data, da.Array)
    np.testing.assert_array_equal(got.compute().values, quasi_sech_peak(X, 2.0, 0.5, 0.8, 2.5))


# --- parameters: one peak's ------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, what",
    [
        (np.array([1.0, 2.0]), "an array of shape (2,)"),
        (np.array([1.0]), "an array of shape (1,)"),
        (np.ones((2, 1)), "an array of shape (2, 1)"),
        ([1.0, 2.0], "list"),
        ((1.0,), "tuple"),
    ],
)
@pytest.mark.parametrize("name", ["amplitude", "center", "width", "steepness"])
def test_a_parameter_per_point_or_per_peak_is_refused_by_name(name, value, what):
    # Without the check NumPy says "only 0-dimensional arrays can be converted
    # to Python scalars", which names no parameter.
    arguments = {"amplitude": 1.0, "center": 0.0, "width": 1.0, "steepness": 1.0, name: value}
    with pytest.raises(TypeError) as raised:
        quasi_sech_peak(X, **arguments)
    assert str(raised.value) == f"{name} must be a real number, not {what}: the parameters describe one peak"


@pytest.mark.parametrize("name", ["width_r", "steepness_r"])
def test_the_split_peaks_right_side_is_refused_by_name_too(name):
    with pytest.raises(TypeError) as raised:
        split_quasi_sech_peak(X, **{name: np.array([1.0, 2.0])})
    assert (
        str(raised.value)
        == f"{name} must be a real number, not an array of shape (2,): the parameters describe one peak"
    )


def test_a_zero_dimensional_array_is_a_number():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = quasi_sech_peak(X, np.array(2.0), np.array(0.5), np.array(0.8), np.array(2.5))
    np.testing.assert_array_equal(got, quasi_sech_peak(X, 2.0, 0.5, 0.8, 2.5))


def test_a_parameter_of_no_number_type_is_named():
    with pytest.raises(TypeError) as raised:
        quasi_sech_peak(X, width=object())
    assert str(raised.value) == "width must be a real number, not object"
    # Anything else float() takes is a number, as before.
    assert quasi_sech_peak(0.0, amplitude=math.pi) == np.float64(math.pi)
