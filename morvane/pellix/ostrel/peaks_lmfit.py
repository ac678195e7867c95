"""The quasi hyperbolic secant peaks as lmfit models.

The models are built like lmfit's own peak models: `x` is the independent
variable, the peak's parameters come with `prefix` in front of each, derived
parameters (`fwhm`, `height`, `area` and so on) are expressions with
uncertainties in the fit report, `guess(data, x)` estimates start values from
the data, and models add up with `+`:

    model = QuasiSechModel(prefix="p1_") + QuasiSechModel(prefix="p2_") + lmfit.models.LinearModel()

- `QuasiSechModel`: amplitude * sech(|(x - center) * width| ** steepness);
- `QuasiSechFwhmModel`: the same peak with its `fwhm` for a parameter in
  place of `width`, so that widths can be bounded or tied across peaks;
- `SplitQuasiSechModel`: an asymmetric peak, `width` and `steepness` left of
  the centre, `width_r` and `steepness_r` right of it.

As lmfit's line shapes do with `max(tiny, sigma)`, the model functions
(`quasi_sech`, `quasi_sech_by_fwhm`, `split_quasi_sech`) and the functions of
the derived parameters' expressions take a width, fwhm or steepness below
1e-15 as 1e-15, so that every fitting method may try the lower bound 0 that
the parameter hints set. Those expression functions are registered, by
importing this module, as symbols of the expression interpreter of every
lmfit `Parameters` (beside lmfit's own `gamfcn` and `erf`): a saved fit loads
with its derived parameters in a fresh process (lmfit finds them by module
and name).

After every fit, alone or in a composite model, each of these models warns
with a `NotAPeakWarning` where its fitted curve is no peak (a steepness below
`MIN_PEAK_STEEPNESS`, an infinite fwhm or area, a NaN error bar on the area);
`steepness_min=MIN_PEAK_STEEPNESS` bounds the steepness there instead, at the
cost of the error bars of a fit that ends at the bound. fit() and guess()
refuse None, text and complex `data` or `x` with a TypeError naming it.

This module needs lmfit; `morvane.pellix.ostrel.peaks` does not.
"""

import importlib.util
import math
import operator
import os
import sys
import warnings
from collections.abc import Callable, Iterable, Mapping
from types import FrameType
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

if importlib.util.find_spec("lmfit") is None:
    raise ModuleNotFoundError(
        "morvane.pellix.ostrel.peaks_lmfit needs lmfit (pip install lmfit); "
        "the peak function itself is in morvane.pellix.ostrel.peaks",
        name="lmfit",
    )

# lmfit ships no type information (and may be missing where a checker runs).
import lmfit  # type: ignore[import-untyped, import-not-found, unused-ignore]
import lmfit.parameter  # type: ignore[import-untyped, import-not-found, unused-ignore]
from lmfit.models import update_param_vals  # type: ignore[import-untyped, import-not-found, unused-ignore]

from ._checks import real_array, real_number
from ._peak_guess import estimate_peak
from .peaks import (
    MIN_PEAK_STEEPNESS,
    NotAPeakWarning,
    Real,
    RealArrayLike,
    quasi_sech_area,
    quasi_sech_fwhm,
    quasi_sech_fwhm_peak,
    quasi_sech_peak,
    quasi_sech_width,
    split_quasi_sech_peak,
    warn_if_not_a_peak,
)

__all__ = [
    "EXPRESSION_SYMBOLS",
    "MIN_PEAK_STEEPNESS",
    "NotAPeakWarning",
    "QuasiSechFwhmModel",
    "QuasiSechModel",
    "SplitQuasiSechModel",
    "qsech_area",
    "qsech_fwhm",
    "qsech_width",
    "quasi_sech",
    "quasi_sech_by_fwhm",
    "split_quasi_sech",
]

# lmfit's line shapes' floor for a width (lmfit.lineshapes.tiny).
TINY = 1.0e-15
_LARGEST = float(np.finfo(np.float64).max)


def _floor(value: Real) -> float:
    # A minimiser at the bound 0 gets the narrowest peak a float describes;
    # NaN stays NaN, for the peak function to refuse: that is a fit gone wrong.
    value = float(value)
    return TINY if value < TINY else value


def _length(value: Real) -> float:
    # An infinite width or fwhm would make 0 * inf at the centre.
    return min(_floor(value), _LARGEST)


# --- the model functions: the peaks, taking 0 as the floor -----------------------------


def quasi_sech(
    x: RealArrayLike, amplitude: Real = 1.0, center: Real = 0.0, width: Real = 1.0, steepness: Real = 1.0
) -> npt.NDArray[np.float64]:
    """`quasi_sech_peak` with `width` and `steepness` below 1e-15 taken as 1e-15."""
    return quasi_sech_peak(np.asanyarray(x), amplitude, center, _length(width), _floor(steepness))


def quasi_sech_by_fwhm(
    x: RealArrayLike, amplitude: Real = 1.0, center: Real = 0.0, fwhm: Real = 1.0, steepness: Real = 1.0
) -> npt.NDArray[np.float64]:
    """`quasi_sech_fwhm_peak` with `fwhm` and `steepness` below 1e-15 taken as 1e-15."""
    return quasi_sech_fwhm_peak(np.asanyarray(x), amplitude, center, _length(fwhm), _floor(steepness))


def split_quasi_sech(
    x: RealArrayLike,
    amplitude: Real = 1.0,
    center: Real = 0.0,
    width: Real = 1.0,
    steepness: Real = 1.0,
    width_r: Real = 1.0,
    steepness_r: Real = 1.0,
) -> npt.NDArray[np.float64]:
    """`split_quasi_sech_peak` with each width and steepness below 1e-15 taken as 1e-15."""
    return split_quasi_sech_peak(
        np.asanyarray(x),
        amplitude,
        center,
        _length(width),
        _floor(steepness),
        _length(width_r),
        _floor(steepness_r),
    )


# --- the derived parameters' functions ----------------------------------------------------
# Total functions of any float: the expressions are evaluated wherever a minimiser
# puts the parameters, and an exception there stops the fit. NaN gives NaN.


def qsech_fwhm(width: Real, steepness: Real) -> float:
    """`quasi_sech_fwhm` with a width and steepness below 1e-15 taken as 1e-15; NaN for NaN."""
    if math.isnan(width) or math.isnan(steepness):
        return math.nan
    return quasi_sech_fwhm(_length(width), _floor(steepness))


def qsech_width(fwhm: Real, steepness: Real) -> float:
    """`quasi_sech_width` with a fwhm and steepness below 1e-15 taken as 1e-15; NaN for NaN."""
    if math.isnan(fwhm) or math.isnan(steepness):
        return math.nan
    return quasi_sech_width(_length(fwhm), _floor(steepness))


def qsech_area(amplitude: Real, width: Real, steepness: Real) -> float:
    """`quasi_sech_area` with a width and steepness below 1e-15 taken as 1e-15; NaN for NaN."""
    if math.isnan(amplitude) or math.isnan(width) or math.isnan(steepness):
        return math.nan
    # The area is proportional to the amplitude, which may be infinite here.
    return float(amplitude) * quasi_sech_area(1.0, _length(width), _floor(steepness))


#: The symbols that the derived parameters' expressions use, by name.
EXPRESSION_SYMBOLS = {"qsech_fwhm": qsech_fwhm, "qsech_width": qsech_width, "qsech_area": qsech_area}

# lmfit adds this table to the interpreter of every Parameters it makes, the
# ones that lmfit's own models make, composite models included; where an lmfit
# has no such table, the models' make_params add the symbols themselves.
_LMFIT_SYMBOLS = getattr(lmfit.parameter, "SCIPY_FUNCTIONS", None)
if isinstance(_LMFIT_SYMBOLS, dict):
    _LMFIT_SYMBOLS.update(EXPRESSION_SYMBOLS)


# How near its bound, relative to it, a fitted steepness counts as held there
# (leastsq and nelder end within 1e-5 of it).
_AT_THE_BOUND = 1.0e-4
# Bounds up to this factor above MIN_PEAK_STEEPNESS count as the threshold
# (0.49 and 0.5 among them).
_NEAR_THE_THRESHOLD = 1.05

_LMFIT_DIRECTORY = os.path.dirname(lmfit.__file__ or "") + os.sep
_OWN_DIRECTORY = os.path.dirname(__file__) + os.sep


def _caller_level() -> int:
    """The stack level, for warn_if_not_a_peak called from post_fit, of the first frame outside lmfit and here."""
    # A composite model nests post_fit once per `+`, so the depth varies.
    frame: FrameType | None = sys._getframe(2)
    level = 2
    while frame is not None and frame.f_code.co_filename.startswith((_LMFIT_DIRECTORY, _OWN_DIRECTORY)):
        frame, level = frame.f_back, level + 1
    return level


def _refuse_what_is_not_real(data: Any, independent_vars: list[str], kwargs: dict[str, Any]) -> None:
    """A TypeError naming `data` or an independent variable that holds None, text or complex numbers."""
    # lmfit's fit() would read numeric text as floats and keep complex data,
    # a mistake for a real peak: refused here, before it converts anything,
    # as the peak functions and guess() refuse them.
    if data is None:
        raise TypeError("data must hold real numbers, not NoneType")
    real_array("data", np.ma.getdata(data))
    for name in independent_vars:
        if name in kwargs:
            if kwargs[name] is None:
                raise TypeError(f"{name} must hold real numbers, not NoneType")
            real_array(name, np.ma.getdata(kwargs[name]))


class _StrictFit:
    """fit() that refuses data and x that are no real numbers, and sums of models that keep doing so."""

    independent_vars: list[str]

    # Mixed in before an lmfit model, whose constructor and fit() it passes
    # on to; lmfit has no types, so to a checker they take anything.
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)

    def fit(self, data: Any = None, *args: Any, **kwargs: Any) -> Any:
        _refuse_what_is_not_real(data, self.independent_vars, kwargs)
        return super().fit(data, *args, **kwargs)  # type: ignore[misc]

    # A composite model made with this model on the left checks as this one
    # does; one made by another model on the left is lmfit's own and converts
    # first.
    def __add__(self, other: Any) -> Any:
        return _StrictComposite(self, other, operator.add)

    def __sub__(self, other: Any) -> Any:
        return _StrictComposite(self, other, operator.sub)

    def __mul__(self, other: Any) -> Any:
        return _StrictComposite(self, other, operator.mul)

    def __truediv__(self, other: Any) -> Any:
        return _StrictComposite(self, other, operator.truediv)


class _StrictComposite(_StrictFit, lmfit.CompositeModel):  # type: ignore[misc, unused-ignore]
    """lmfit's composite model with the inputs of fit() checked first."""


def _bound(steepness_min: Real) -> float:
    value = real_number("steepness_min", steepness_min)
    if not 0.0 <= value < math.inf:
        raise ValueError(f"steepness_min must be 0 or positive and finite, got {value!r}")
    return value


class _QuasiSechBase(_StrictFit, lmfit.Model):  # type: ignore[misc, unused-ignore]
    """What the three models share: construction, the expression symbols, guessing, the checks of fit()."""

    def __init__(
        self,
        function: Any,
        independent_vars: list[str] | None = None,
        prefix: str = "",
        nan_policy: str = "raise",
        steepness_min: Real = 0.0,
        **kwargs: Any,
    ) -> None:
        # Before lmfit's constructor, which sets the hints through the prefix.
        self._steepness_min = _bound(steepness_min)
        kwargs.update(
            {"prefix": prefix, "nan_policy": nan_policy, "independent_vars": independent_vars or ["x"]},
        )
        super().__init__(function, **kwargs)
        self._set_paramhints_prefix()

    # lmfit has no type information: to a checker, what its models give
    # (Parameters, ModelResult, a composite model) is Any, not partly unknown.
    if TYPE_CHECKING:
        eval: Callable[..., Any]

    def make_params(self, verbose: bool = False, **kwargs: Any) -> Any:
        parameters = super().make_params(verbose=verbose, **kwargs)
        for name, function in EXPRESSION_SYMBOLS.items():
            parameters._asteval.symtable.setdefault(name, function)
        return parameters

    def _start(self, kwargs: dict[str, float], values: dict[str, Any]) -> Any:
        return update_param_vals(self.make_params(**values), self.prefix, **kwargs)

    def post_fit(self, fitresult: Any) -> None:
        # lmfit calls this after every fit of the model, and a composite
        # model calls it for each of its parts: each peak is checked under
        # its own prefix, and the warning blames the caller's fit().
        super().post_fit(fitresult)
        values, stderrs = {}, {}
        for name in ("steepness", "steepness_r", "fwhm", "area"):
            parameter = fitresult.params.get(self.prefix + name)
            if parameter is not None:
                values[name], stderrs[name] = parameter.value, parameter.stderr
        level = _caller_level()
        if not warn_if_not_a_peak(values, stderrs, prefix=self.prefix, stacklevel=level):
            self._warn_at_the_bound(fitresult.params, level)

    def _warn_at_the_bound(self, parameters: Any, level: int) -> None:
        # A steepness held up by a bound at the threshold (or a round value
        # just above it) is a fit that would have gone below it: no peak
        # either, only hidden. A higher bound is the caller's own reason,
        # below which the curve may well be a peak.
        for name in ("steepness", "steepness_r"):
            parameter = parameters.get(self.prefix + name)
            if parameter is None or not parameter.vary:
                continue
            if not MIN_PEAK_STEEPNESS <= parameter.min <= _NEAR_THE_THRESHOLD * MIN_PEAK_STEEPNESS:
                continue
            if parameter.value - parameter.min <= _AT_THE_BOUND * parameter.min:
                warnings.warn(
                    f"{parameter.name} = {parameter.value:.4g} is at its lower bound {parameter.min:.4g}: the data "
                    "ask for a flatter curve, a pedestal or a step rather than a peak",
                    NotAPeakWarning,
                    stacklevel=level + 1,
                )


# Where lmfit's text lists the constructor's arguments, before **kwargs.
_INIT_DOC = lmfit.models.COMMON_INIT_DOC.replace(
    "    **kwargs : optional\n",
    """    steepness_min : float, optional
        The lower bound of each steepness (default 0). MIN_PEAK_STEEPNESS
        keeps the fit a peak, whose area lies near its centre; a fit that
        ends at the bound has no error bar for that steepness, nor for
        what depends on it (fwhm, area), so a steepness at the bound says
        that the data are no such peak rather than measuring one.
    **kwargs : optional\n""",
)

_GUESS_DOC = """

        NaN and infinite values of `data` or `x`, and masked ones, are left
        out. None, text or complex numbers in `data` or `x` raise a TypeError
        naming it; `x` must have as many values as `data` (ValueError
        otherwise). Keyword arguments set parameter values afterwards, by
        name.
"""


class QuasiSechModel(_QuasiSechBase):
    r"""A model of the quasi hyperbolic secant peak.

    f(x; A, c, w, s) = A * sech(|(x - c) * w| ** s)

    with `amplitude` A (the peak's height), `center` c, `width` w (an inverse
    length: a larger w, a narrower peak) and `steepness` s (1 for a plain
    secant, larger for a flatter top and steeper sides). `width` and
    `steepness` are bounded below by 0. Derived parameters: `fwhm`,
    2 * arccosh(2) ** (1 / s) / w, `height`, equal to A, and `area`,
    4 * A * Gamma(1 + 1/s) * beta(1/s) / w.
    """

    def __init__(
        self,
        independent_vars: list[str] | None = None,
        prefix: str = "",
        nan_policy: str = "raise",
        *,
        steepness_min: Real = 0.0,
        **kwargs: Any,
    ) -> None:
        super().__init__(quasi_sech, independent_vars, prefix, nan_policy, steepness_min, **kwargs)

    def _set_paramhints_prefix(self) -> None:
        p = self.prefix
        self.set_param_hint("width", min=0.0)
        self.set_param_hint("steepness", min=self._steepness_min)
        self.set_param_hint("fwhm", expr=f"qsech_fwhm({p}width, {p}steepness)")
        self.set_param_hint("height", expr=f"{p}amplitude")
        self.set_param_hint("area", expr=f"qsech_area({p}amplitude, {p}width, {p}steepness)")

    def guess(self, data: RealArrayLike, x: RealArrayLike | None, negative: bool = False, **kwargs: float) -> Any:
        """Start values from one peak in `data` over `x`, its largest (smallest if `negative`).

        The amplitude is the peak's rise over the data's lowest value, the
        center the middle of its run above half that rise, the width and the
        steepness those whose widths at half and at a quarter of the rise
        match the data's.
        """
        return self._start(kwargs, estimate_peak(data, x, negative=negative))

    __init__.__doc__ = _INIT_DOC
    guess.__doc__ = (guess.__doc__ or "") + _GUESS_DOC + lmfit.models.COMMON_GUESS_DOC


class QuasiSechFwhmModel(_QuasiSechBase):
    r"""The quasi hyperbolic secant peak with its full width at half maximum for a parameter.

    f(x; A, c, F, s) = A * sech(arccosh(2) * |2 * (x - c) / F| ** s)

    the curve of `QuasiSechModel` with `fwhm` F, a length like lmfit's
    `sigma`, in place of the inverse length `width`: bounds on it and ties of
    it across peaks (expr="p1_fwhm") say what they mean. `fwhm` and
    `steepness` are bounded below by 0. Derived parameters: `width`,
    2 * arccosh(2) ** (1 / s) / F, `height`, equal to A, and `area`.
    """

    def __init__(
        self,
        independent_vars: list[str] | None = None,
        prefix: str = "",
        nan_policy: str = "raise",
        *,
        steepness_min: Real = 0.0,
        **kwargs: Any,
    ) -> None:
        super().__init__(quasi_sech_by_fwhm, independent_vars, prefix, nan_policy, steepness_min, **kwargs)

    def _set_paramhints_prefix(self) -> None:
        p = self.prefix
        self.set_param_hint("fwhm", min=0.0)
        self.set_param_hint("steepness", min=self._steepness_min)
        self.set_param_hint("width", expr=f"qsech_width({p}fwhm, {p}steepness)")
        self.set_param_hint("height", expr=f"{p}amplitude")
        self.set_param_hint("area", expr=f"qsech_area({p}amplitude, qsech_width({p}fwhm, {p}steepness), {p}steepness)")

    def guess(self, data: RealArrayLike, x: RealArrayLike | None, negative: bool = False, **kwargs: float) -> Any:
        """Start values from one peak in `data` over `x`, its largest (smallest if `negative`).

        As `QuasiSechModel.guess` finds them, the fwhm the data's width at
        half the rise.
        """
        return self._start(kwargs, estimate_peak(data, x, by_fwhm=True, negative=negative))

    __init__.__doc__ = _INIT_DOC
    guess.__doc__ = (guess.__doc__ or "") + _GUESS_DOC + lmfit.models.COMMON_GUESS_DOC


class SplitQuasiSechModel(_QuasiSechBase):
    r"""An asymmetric quasi hyperbolic secant peak, each side with its own width and steepness.

    f(x; A, c, w, s, w_r, s_r) = A * sech(|(x - c) * w| ** s)        for x < c
                                 A * sech(|(x - c) * w_r| ** s_r)    for x >= c

    as lmfit's SplitLorentzianModel has `sigma` left and `sigma_r` right of
    the centre. The four shape parameters are bounded below by 0. Derived
    parameters: `fwhm`, the sum of the two half widths at half maximum,
    `height`, equal to A, and `area`, the mean of the two sides' symmetric
    areas.
    """

    def __init__(
        self,
        independent_vars: list[str] | None = None,
        prefix: str = "",
        nan_policy: str = "raise",
        *,
        steepness_min: Real = 0.0,
        **kwargs: Any,
    ) -> None:
        super().__init__(split_quasi_sech, independent_vars, prefix, nan_policy, steepness_min, **kwargs)

    def _set_paramhints_prefix(self) -> None:
        p = self.prefix
        for name in ("width", "width_r"):
            self.set_param_hint(name, min=0.0)
        for name in ("steepness", "steepness_r"):
            self.set_param_hint(name, min=self._steepness_min)
        self.set_param_hint(
            "fwhm", expr=f"(qsech_fwhm({p}width, {p}steepness) + qsech_fwhm({p}width_r, {p}steepness_r)) / 2"
        )
        self.set_param_hint("height", expr=f"{p}amplitude")
        self.set_param_hint(
            "area",
            expr=f"(qsech_area({p}amplitude, {p}width, {p}steepness)"
            f" + qsech_area({p}amplitude, {p}width_r, {p}steepness_r)) / 2",
        )

    def guess(self, data: RealArrayLike, x: RealArrayLike | None, negative: bool = False, **kwargs: float) -> Any:
        """Start values from one peak in `data` over `x`, its largest (smallest if `negative`).

        The amplitude is the peak's rise over the data's lowest value and the
        center the middle of its run above 90 % of that rise; each side's width and steepness are
        those whose distances from the top at half and at a quarter of the
        rise match the data's on that side.
        """
        return self._start(kwargs, estimate_peak(data, x, split=True, negative=negative))

    __init__.__doc__ = _INIT_DOC
    guess.__doc__ = (guess.__doc__ or "") + _GUESS_DOC + lmfit.models.COMMON_GUESS_DOC


# The ranking of line shapes fits the models above beside lmfit's own; it
# lives in a module of its own, which is handed the models and imports
# nothing of this one.
from ._ranking import BUILT_IN_LINE_SHAPES, rank_among  # noqa: E402

#: What `rank_line_shapes` fits by default, by the name each row carries:
#: the three models above, then lmfit's Gaussian, Lorentzian, Voigt (gamma
#: tied to sigma, and free), PseudoVoigt, Pearson7, SplitLorentzian,
#: SkewedGaussian and SkewedVoigt. Each is a Model class (or any callable
#: taking `prefix=`) whose `guess(data, x=x)` gives start values.
LINE_SHAPES: dict[str, Callable[..., Any]] = {
    "QuasiSech": QuasiSechModel,
    "QuasiSechFwhm": QuasiSechFwhmModel,
    "SplitQuasiSech": SplitQuasiSechModel,
    **BUILT_IN_LINE_SHAPES,
}


def rank_line_shapes(
    data: npt.ArrayLike,
    x: npt.ArrayLike,
    *,
    models: Mapping[str, Callable[..., Any]] | Iterable[str] | None = None,
    baseline: Any = None,
    weights: npt.ArrayLike | None = None,
    plot: bool = False,
    **fit_kws: Any,
) -> Any:
    """Fits one band with each line shape on a baseline and ranks the fits by AIC.

    Each candidate (by default `LINE_SHAPES`: this package's three models
    and lmfit's Gaussian, Lorentzian, Voigt, Voigt with `gamma` free,
    PseudoVoigt, Pearson7, SplitLorentzian, SkewedGaussian and SkewedVoigt)
    is fitted with `baseline` (by default `lmfit.models.LinearModel` with the
    prefix "baseline_"; any lmfit model whose parameter names differ from
    the peaks') from its own start values: the baseline's from the line
    through the means of the band's lowest and highest 5 % of `x`, the
    peak's from its `guess()` on the data above that line. `models` may name
    a subset of `LINE_SHAPES` or map names to Model classes of one's own.
    `weights` and further keyword arguments go to `Model.fit`.

    Returns the rows, best first (lowest AIC, AICs within 1e-6 of each other
    in the candidates' order; fits that raised last), as a
    pandas DataFrame when pandas is installed, else as a list of dicts, with
    `COLUMNS`: the model's name, `aic`, `bic`, `redchi`, the peak's
    `center`, `fwhm`, `height` and `area`, each with its `_stderr` (NaN
    where the fit gives none), `success`, `errorbars`, `warning` (the text
    of the NotAPeakWarning the fit gave, or None), `error` (for a fit that
    raised) and the lmfit `result`. `center` is the model's own parameter
    (for the skewed models, the centre of the unskewed shape); where a
    model has no parameter for the fwhm, the height or the area, they are
    measured on the fitted peak (on a fine grid three times the band's
    span) and have no error bar. Areas compare only within one model: each
    shape puts a different share of the band into its tails.

    The warnings of the fits themselves are kept in the rows; the call gives
    one NotAPeakWarning of its own, with the text of the best-ranked fit
    that is no peak, its name and its rank, when any fit is no peak.
    `plot=True` draws each fit over the data with its residuals below (with
    matplotlib, in a new figure, which `matplotlib.pyplot.gcf()` returns).
    """
    return rank_among(LINE_SHAPES, data, x, models=models, baseline=baseline, weights=weights, plot=plot, **fit_kws)


__all__ += ["LINE_SHAPES", "rank_line_shapes"]
