"""One band, every line shape: the fits ranked by AIC.

What a spectroscopist does by hand before choosing a line shape: fit the
band with each candidate on the same baseline, each from its own start
values, and compare the information criteria. `rank_line_shapes` does it
with this package's three models and lmfit's built-in peak models.
"""

import math
import warnings
from collections.abc import Callable, Iterable, Mapping
from typing import Any

# lmfit ships no type information (and may be missing where a checker runs).
import lmfit  # type: ignore[import-untyped, import-not-found, unused-ignore]
import numpy as np
import numpy.typing as npt

from .peaks import NotAPeakWarning, warn_if_not_a_peak

__all__ = ["BUILT_IN_LINE_SHAPES", "COLUMNS", "rank_among"]


class _VoigtGammaFreeModel(lmfit.models.VoigtModel):  # type: ignore[misc, unused-ignore]
    """lmfit's Voigt with its Lorentzian width `gamma` fitted, not tied to `sigma`."""

    def guess(self, data: Any, x: Any, negative: bool = False, **kwargs: Any) -> Any:
        parameters = super().guess(data, x=x, negative=negative, **kwargs)
        sigma = parameters[f"{self.prefix}sigma"].value
        parameters[f"{self.prefix}gamma"].set(value=sigma, vary=True, expr="", min=0.0)
        return parameters


#: lmfit's candidates, by the name each row carries: a Model class (or any
#: callable taking `prefix=`) whose `guess(data, x=x)` gives start values.
#: `peaks_lmfit.LINE_SHAPES` puts the package's models before them.
BUILT_IN_LINE_SHAPES: dict[str, Callable[..., Any]] = {
    "Gaussian": lmfit.models.GaussianModel,
    "Lorentzian": lmfit.models.LorentzianModel,
    "Voigt": lmfit.models.VoigtModel,
    "Voigt (gamma free)": _VoigtGammaFreeModel,
    "PseudoVoigt": lmfit.models.PseudoVoigtModel,
    "Pearson7": lmfit.models.Pearson7Model,
    "SplitLorentzian": lmfit.models.SplitLorentzianModel,
    "SkewedGaussian": lmfit.models.SkewedGaussianModel,
    "SkewedVoigt": lmfit.models.SkewedVoigtModel,
}

# lmfit's peak models whose `amplitude` is the area under the peak: each is a
# normalised density times the amplitude (the skewed ones times 1 + erf of an
# odd function, whose extra part integrates to 0).
_AREA_IS_AMPLITUDE = tuple(
    getattr(lmfit.models, name)
    for name in (
        "GaussianModel",
        "LorentzianModel",
        "VoigtModel",
        "PseudoVoigtModel",
        "Pearson7Model",
        "SplitLorentzianModel",
        "SkewedGaussianModel",
        "SkewedVoigtModel",
        "MoffatModel",
        "StudentsTModel",
        "LognormalModel",
        "BreitWignerModel",
    )
    if hasattr(lmfit.models, name)
)

# What each row holds, in this order.
COLUMNS = (
    "model",
    "aic",
    "bic",
    "redchi",
    "center",
    "center_stderr",
    "fwhm",
    "fwhm_stderr",
    "height",
    "height_stderr",
    "area",
    "area_stderr",
    "success",
    "errorbars",
    "warning",
    "error",
    "result",
)

# Points of the fine grid on which a shape without a parameter for its fwhm
# or height is measured.
_GRID = 20001


def _real_vector(value: Any, name: str) -> npt.NDArray[np.float64]:
    array = np.asanyarray(value)
    if array.dtype.kind not in "biuf":
        kind = type(value).__name__ if array.dtype == object and np.ndim(value) == 0 else str(array.dtype)
        raise TypeError(f"{name} must hold real numbers, not {kind}")
    array = np.ma.filled(array.astype(np.float64), np.nan) if np.ma.isMaskedArray(array) else array
    array = np.asarray(array, dtype=np.float64)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one band, a one-dimensional array, not of shape {array.shape}")
    return array


def _line_through_ends(x: npt.NDArray[np.float64], y: npt.NDArray[np.float64]) -> tuple[float, float]:
    """(slope, intercept) of the line through the means of the lowest and highest 5 % of x."""
    finite = np.isfinite(x) & np.isfinite(y)
    x, y = x[finite], y[finite]
    order = np.argsort(x, kind="stable")
    x, y = x[order], y[order]
    ends = max(1, x.size // 20)
    (x0, y0), (x1, y1) = (
        (float(np.mean(x[:ends])), float(np.mean(y[:ends]))),
        (float(np.mean(x[-ends:])), float(np.mean(y[-ends:]))),
    )
    slope = (y1 - y0) / (x1 - x0) if x1 != x0 else 0.0
    return slope, y0 - slope * x0


def _baseline_start(baseline: Any, x: npt.NDArray[np.float64], line: npt.NDArray[np.float64]) -> Any:
    if isinstance(baseline, lmfit.models.LinearModel):
        slope, intercept = _line_through_ends(x, line)
        return baseline.make_params(slope=slope, intercept=intercept)
    try:
        # The caller's model, fitted to the line through the ends.
        return baseline.guess(line, x=x)
    except NotImplementedError:
        return baseline.make_params()


def _stderr(parameter: Any) -> float:
    value = getattr(parameter, "stderr", None)
    return math.nan if value is None else float(value)


def _measured(peak: Any, parameters: Any, x: npt.NDArray[np.float64]) -> dict[str, float]:
    """Height, fwhm and area of the fitted peak on a fine grid around the band."""
    low, high = float(np.nanmin(x)), float(np.nanmax(x))
    span = high - low
    grid = np.linspace(low - span, high + span, _GRID)
    values = np.asarray(peak.eval(parameters, x=grid), dtype=np.float64)
    top = int(np.nanargmax(np.abs(values)))
    height = float(values[top])
    above = np.abs(values) >= abs(height) / 2
    # The outermost half-height points of the run that holds the top.
    left = top
    while left > 0 and above[left - 1]:
        left -= 1
    right = top
    while right < grid.size - 1 and above[right + 1]:
        right += 1
    fwhm = math.inf if left == 0 or right == grid.size - 1 else float(grid[right] - grid[left])
    return {"height": height, "fwhm": fwhm, "area": float(np.trapezoid(values, grid))}


def _area_parameter(peak: Any, parameters: Any) -> Any:
    """The fitted parameter that is the peak's area, or None where the area is measured."""
    if f"{peak.prefix}area" in parameters:
        return parameters[f"{peak.prefix}area"]
    if isinstance(peak, _AREA_IS_AMPLITUDE):
        return parameters[f"{peak.prefix}amplitude"]
    return None


def _row(name: str, peak: Any, result: Any, x: npt.NDArray[np.float64]) -> dict[str, Any]:
    p = result.params
    prefix = peak.prefix
    measured: dict[str, float] | None = None

    def quantity(key: str) -> tuple[float, float]:
        nonlocal measured
        parameter = _area_parameter(peak, p) if key == "area" else p.get(f"{prefix}{key}")
        if parameter is not None:
            return float(parameter.value), _stderr(parameter)
        if measured is None:
            measured = _measured(peak, p, x)
        return measured[key], math.nan

    row: dict[str, Any] = {"model": name, "aic": result.aic, "bic": result.bic, "redchi": result.redchi}
    for key in ("center", "fwhm", "height", "area"):
        row[key], row[f"{key}_stderr"] = quantity(key)
    row.update(success=bool(result.success), errorbars=bool(result.errorbars))
    return row


def _failed(name: str, error: Exception) -> dict[str, Any]:
    row: dict[str, Any] = dict.fromkeys(COLUMNS, math.nan)
    row.update(model=name, success=False, errorbars=False, warning=None, error=f"{type(error).__name__}: {error}")
    row["result"] = None
    return row


def _fit_one(
    name: str,
    make: Callable[..., Any],
    baseline: Any,
    start: Any,
    data: npt.NDArray[np.float64],
    above: npt.NDArray[np.float64],
    x: npt.NDArray[np.float64],
    fit_kws: Mapping[str, Any],
) -> dict[str, Any]:
    peak = make(prefix="")
    clash = set(peak.param_names) & set(baseline.param_names)
    if clash:
        raise ValueError(f"the baseline's parameters {sorted(clash)} clash with {name}'s: give the baseline a prefix")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", NotAPeakWarning)
        try:
            parameters = start.copy()
            parameters.update(peak.guess(above, x=x))
            result = (peak + baseline).fit(data, parameters, x=x, **fit_kws)
        except Exception as error:  # one candidate that cannot fit leaves the others ranked
            row = _failed(name, error)
        else:
            row = _row(name, peak, result, x)
            row["result"] = result
            if not any(issubclass(w.category, NotAPeakWarning) for w in caught):
                # lmfit's own models do not check themselves.
                values = {key: row[key] for key in ("fwhm", "area")}
                for key in ("steepness", "steepness_r"):
                    if key in result.params:
                        values[key] = result.params[key].value
                area = _area_parameter(peak, result.params)
                warn_if_not_a_peak(values, {} if area is None else {"area": area.stderr})
            row["error"] = None
    texts = []
    for w in caught:
        if issubclass(w.category, NotAPeakWarning):
            texts.append(str(w.message))
        else:
            # Not ours to swallow.
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno, source=w.source)
    if "warning" not in row or row["warning"] is None:
        row["warning"] = "; ".join(texts) or None
    return row


def _plot(rows: list[dict[str, Any]], x: npt.NDArray[np.float64], data: npt.NDArray[np.float64]) -> None:
    import matplotlib.pyplot as plt

    fitted = [row for row in rows if row["result"] is not None]
    columns = min(4, max(1, len(fitted)))
    blocks = math.ceil(len(fitted) / columns)
    figure, axes = plt.subplots(
        2 * blocks,
        columns,
        figsize=(3.2 * columns, 3.4 * blocks),
        height_ratios=[3, 1] * blocks,
        sharex=True,
        squeeze=False,
        layout="constrained",
    )
    order = np.argsort(x, kind="stable")
    for index, row in enumerate(fitted):
        top, bottom = axes[2 * (index // columns), index % columns], axes[2 * (index // columns) + 1, index % columns]
        best = np.asarray(row["result"].best_fit)
        top.plot(x[order], data[order], ".", color="0.6", markersize=2)
        top.plot(x[order], best[order], linewidth=1.0)
        top.set_title(f"{index + 1}. {row['model']}\nAIC {row['aic']:.5g}", fontsize=8)
        bottom.plot(x[order], (data - best)[order], linewidth=0.7)
        bottom.axhline(0.0, color="0.6", linewidth=0.5)
    for index in range(len(fitted), blocks * columns):
        axes[2 * (index // columns), index % columns].set_visible(False)
        axes[2 * (index // columns) + 1, index % columns].set_visible(False)
    figure.supxlabel("x")


def rank_among(
    known: Mapping[str, Callable[..., Any]],
    data: npt.ArrayLike,
    x: npt.ArrayLike,
    *,
    models: Mapping[str, Callable[..., Any]] | Iterable[str] | None = None,
    baseline: Any = None,
    weights: npt.ArrayLike | None = None,
    plot: bool = False,
    **fit_kws: Any,
) -> Any:
    """`peaks_lmfit.rank_line_shapes`, with `known` the line shapes that it
    fits by default and that `models` may name: handed in, so that this
    module needs nothing of the one that defines the package's models.
    """
    y = _real_vector(data, "data")
    positions = _real_vector(x, "x")
    if positions.size != y.size:
        raise ValueError(f"x has {positions.size} values but data has {y.size}: they must go together")
    if models is None:
        candidates: Mapping[str, Callable[..., Any]] = known
    elif isinstance(models, Mapping):
        candidates = models
    else:
        names = list(models)
        unknown = [name for name in names if name not in known]
        if unknown:
            raise ValueError(f"unknown line shapes {unknown}; known: {list(known)}")
        candidates = {name: known[name] for name in names}
    if baseline is None:
        baseline = lmfit.models.LinearModel(prefix="baseline_")
    if weights is not None:
        fit_kws["weights"] = weights

    slope, intercept = _line_through_ends(positions, y)
    line = intercept + slope * positions
    start = _baseline_start(baseline, positions, line)
    rows = [_fit_one(name, make, baseline, start, y, y - line, positions, fit_kws) for name, make in candidates.items()]
    # The same curve fitted in two forms (QuasiSech and QuasiSechFwhm) gives
    # AICs apart by rounding alone: AICs within 1e-6 keep the candidates'
    # order, so that the ranking does not flip between CPUs.
    order = {id(row): index for index, row in enumerate(rows)}
    rows.sort(key=lambda row: (row["error"] is not None, math.isnan(row["aic"]), round(row["aic"], 6), order[id(row)]))
    # One warning for the call, not one per candidate: that of the best-ranked
    # fit that is no peak, so that a caller who looks only at the top rows is told.
    for rank, row in enumerate(rows, start=1):
        if row["warning"]:
            message = f"{row['model']}, ranked {rank} of {len(rows)}: {row['warning']}"
            warnings.warn(message, NotAPeakWarning, stacklevel=3)
            break

    if plot:
        _plot(rows, positions, y)
    try:
        import pandas as pd  # type: ignore[import-untyped, import-not-found, unused-ignore]
    except ImportError:
        return rows
    # Object columns keep None as None (and the results as they are), where
    # pandas would make the texts a string column with NaN for None.
    text = ("model", "warning", "error", "result")
    frame = pd.DataFrame(
        {
            column: pd.Series([row[column] for row in rows], dtype=object if column in text else None)
            for column in COLUMNS
        }
    )
    frame.index = pd.RangeIndex(1, len(rows) + 1, name="rank")
    return frame
