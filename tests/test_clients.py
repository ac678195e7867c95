"""The module in the hands of real clients: fitters, process pools, dask.

Each client is optional (`pip install .[clients]`); its tests are skipped
when it is absent. The examples in examples/ show the same uses and are run
here too.
"""

import multiprocessing
import pathlib
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
FUNCTIONS = {
    "sech_cy": (),
    "sech_cy_0": (),
    "quasi_sech_cy": (0.5, 2.0),
}
TRUE_WIDTH, TRUE_STEEPNESS = 0.8, 2.5


def noisy_peak(mod, seed):
    # x >= 0: a non-integral steepness gives NaN for negative x * peak_width.
    x = np.linspace(0.0, 4.0, 201)
    y = mod.quasi_sech_cy(x, TRUE_WIDTH, TRUE_STEEPNESS) + np.random.default_rng(seed).normal(0.0, 0.01, x.size)
    return x, y


def fit_with_lmfit(mod, x, y):
    lmfit = pytest.importorskip("lmfit")
    result = lmfit.Model(mod.quasi_sech_cy).fit(y, x=x, peak_width=1.0, peak_steepness=2.0)
    assert result.success
    names = ("peak_width", "peak_steepness")
    return [result.params[name].value for name in names], [result.params[name].stderr for name in names]


def fit_with_curve_fit(mod, x, y):
    optimize = pytest.importorskip("scipy.optimize")
    values, covariance = optimize.curve_fit(mod.quasi_sech_cy, x, y, p0=(1.0, 2.0))
    return list(values), list(np.sqrt(np.diag(covariance)))


def test_lmfit_model_is_made_from_the_signature(mod):
    lmfit = pytest.importorskip("lmfit")
    model = lmfit.Model(mod.quasi_sech_cy)
    assert (model.independent_vars, model.param_names) == (["x"], ["peak_width", "peak_steepness"])
    assert model.name == "Model(quasi_sech_cy)"
    parameters = model.make_params(peak_width=0.8, peak_steepness=2.5)
    x = np.linspace(0.0, 3.0, 7)
    np.testing.assert_array_equal(model.eval(parameters, x=x), mod.quasi_sech_cy(x, 0.8, 2.5))


@pytest.mark.parametrize("seed", [1, 2026])
@pytest.mark.parametrize("fit", [fit_with_lmfit, fit_with_curve_fit], ids=["lmfit", "curve_fit"])
def test_fit_recovers_the_peak_parameters(mod, fit, seed):
    x, y = noisy_peak(mod, seed)
    (width, steepness), (width_error, steepness_error) = fit(mod, x, y)
    # Within four standard errors, and the errors small: the fit found the peak.
    assert abs(width - TRUE_WIDTH) < 4 * width_error < 0.01
    assert abs(steepness - TRUE_STEEPNESS) < 4 * steepness_error < 0.1


# --- process pools and dask -----------------------------------------------------------------


def chunks_of(x, count=5):
    return np.array_split(x, count)


X = np.concatenate([np.linspace(-30.0, 30.0, 20_001), [0.0, np.inf, -np.inf, np.nan]])


@pytest.mark.parametrize("name", FUNCTIONS)
def test_process_pool_maps_over_chunks(mod, name):
    function, parameters = getattr(mod, name), FUNCTIONS[name]
    chunks = chunks_of(X)
    # Fresh interpreters: the workers import the module from the pickled reference.
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        parts = list(pool.map(function, chunks, *[[value] * len(chunks) for value in parameters]))
    np.testing.assert_array_equal(np.concatenate(parts), function(X, *parameters))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_joblib_parallel_maps_over_chunks(mod, name):
    joblib = pytest.importorskip("joblib")
    function, parameters = getattr(mod, name), FUNCTIONS[name]
    parts = joblib.Parallel(n_jobs=2)(joblib.delayed(function)(chunk, *parameters) for chunk in chunks_of(X))
    np.testing.assert_array_equal(np.concatenate(parts), function(X, *parameters))


LARGE = np.linspace(-25.0, 25.0, 2_000_003)
LAYOUTS = {
    "even_blocks": (LARGE, 250_000),
    "uneven_blocks": (LARGE, (1, 999_999, 3, 1_000_000)),
    "strided_blocks": (LARGE[::3], 100_000),
    "reversed_blocks": (LARGE[::-1], 300_000),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_dask_map_blocks_equals_one_call(mod, name, layout):
    da = pytest.importorskip("dask.array")
    function, parameters = getattr(mod, name), FUNCTIONS[name]
    x, chunks = LAYOUTS[layout]
    lazy = da.from_array(x, chunks=chunks).map_blocks(
        function, *parameters, dtype=np.float64, meta=np.empty(0, dtype=np.float64)
    )
    assert lazy.numblocks[0] > 1
    # dask hands the function contiguous blocks, and NumPy's exp may differ in
    # the last bit between contiguous and reversed data: compare like with like.
    one_call = function(np.ascontiguousarray(x), *parameters)
    np.testing.assert_array_equal(lazy.compute(scheduler="threads"), one_call)


# --- the examples -------------------------------------------------------------------------

DEMO_LINE = "sech_cy(float32 array) raises   ValueError: Buffer dtype mismatch, expected 'float64_t' but got 'float'"
EXAMPLE_RUNS = {
    "demo.py": ((), DEMO_LINE),
    "typed_usage.py": ((), "sech_cy and sech_cy_0 differ by at most 0.0"),
    "fit_lmfit.py": (("lmfit",), "peak_width: 0.7989 +/- 0.0013 (true 0.8)"),
    "fit_curve_fit.py": (("scipy",), "peak_steepness: 2.5252 +/- 0.0171 (true 2.5)"),
    "parallel_map.py": (("joblib",), "joblib.Parallel, quasi_sech_cy over 8 chunks equals one call: True"),
    "dask_chunks.py": (("dask.array",), "blocks equal one call: True"),
}


@pytest.mark.parametrize("example", EXAMPLE_RUNS)
def test_example_runs(tmp_path, example):
    clients, line = EXAMPLE_RUNS[example]
    for client in clients:
        pytest.importorskip(client)
    process = subprocess.run(
        [sys.executable, "-P", str(EXAMPLES / example)], capture_output=True, text=True, cwd=tmp_path, timeout=300
    )
    assert process.returncode == 0, process.stderr
    assert line in process.stdout.splitlines(), process.stdout
