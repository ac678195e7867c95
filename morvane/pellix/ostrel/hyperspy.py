"""The quasi hyperbolic secant peaks as HyperSpy components.

For EELS and EDS users who fit spectra and spectrum images in HyperSpy:

    import hyperspy.api as hs
    from morvane.pellix.ostrel.hyperspy import SplitQuasiSech

    m = s.create_model(auto_background=False)  # s: an EELS spectrum image
    m.set_signal_range(20.0, 50.0)
    plasmon = SplitQuasiSech()
    m.extend([hs.model.components1D.Offset(), plasmon])
    plasmon.estimate_parameters(s, 20.0, 50.0, only_current=False)
    m.multifit()
    areas, errors = plasmon.area_as_signal(), plasmon.area_as_signal("std")

- `QuasiSech`: amplitude * sech(|(x - center) * width| ** steepness), the
  parameters of `peaks_lmfit.QuasiSechModel` under the same names;
- `SplitQuasiSech`: an asymmetric peak, `width` and `steepness` left of the
  centre, `width_r` and `steepness_r` right of it, as `SplitQuasiSechModel`.

Each evaluates the package's peak functions (and so the extension's
`sech_cy_0`), estimates its start values with the lmfit models' guess, has
analytic gradients for `fit(grad="analytical")`, the bounds 0 of the lmfit
models' parameter hints, and `area`, `fwhm` and `height` as properties. After
every fit of a model that holds one, a component whose result is no peak
warns `NotAPeakWarning`, as the lmfit models do.

The components are registered with HyperSpy as an extension (the package's
`hyperspy_extension.yaml`), so that a saved model restores them by name, in
any process, without unpickling code. This module needs hyperspy (the
`hyperspy` extra); it does not need lmfit.
"""

import importlib.util
import logging
import math
import sys
import warnings
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

if importlib.util.find_spec("hyperspy") is None:
    raise ModuleNotFoundError(
        "morvane.pellix.ostrel.hyperspy needs hyperspy (pip install 'morvane-pellix-ostrel-quasi-sech-cy[hyperspy]'); "
        "the peak functions themselves are in morvane.pellix.ostrel.peaks",
        name="hyperspy",
    )

# HyperSpy ships no type information.
from hyperspy.component import Component  # type: ignore[import-untyped, import-not-found, unused-ignore]

from ._checks import real_number
from ._peak_guess import estimate_peak
from .peaks import (
    MIN_PEAK_STEEPNESS,
    NotAPeakWarning,
    quasi_sech_area,
    quasi_sech_fwhm,
    quasi_sech_peak,
    quasi_sech_width,
    split_quasi_sech_area,
    split_quasi_sech_fwhm,
    split_quasi_sech_peak,
    warn_if_not_a_peak,
)
from .quasi_sech_cy import sech_cy_0

__all__ = ["NotAPeakWarning", "QuasiSech", "SplitQuasiSech"]

# The floor of a width or a steepness, as the lmfit models' functions take
# it (lmfit's own line shapes' `tiny`): a bounded optimizer may try the bound
# 0 itself, an unbounded one may step past it, and neither should stop the fit.
TINY = 1.0e-15
_LARGEST = float(np.finfo(np.float64).max)

# How near its bound, relative to it, a fitted steepness counts as held there,
# as for the lmfit models.
_AT_THE_BOUND = 1.0e-4

# Relative step of the central differences of the area in each parameter,
# for its error bar: the area is smooth in them, and a few digits are enough.
_AREA_STEP = 1.0e-6

# Frames of these modules are the fitting machinery of HyperSpy and exspy
# (their events included, which run from generated code) or this package: a
# warning after a fit points at the user's line that fitted.
_INTERNAL_MODULES = ("hyperspy.", "exspy.", "morvane.pellix.ostrel.")


# What a saved model names as the components' package: HyperSpy would take
# the top-level module, here the namespace package `morvane`, which has no
# version of its own (and log a complaint about it at every save).
_DISTRIBUTION = "morvane-pellix-ostrel-quasi-sech-cy"
_PACKAGE_INFO_LOGGER = "hyperspy.misc._utils"


class _NoVersionComplaint(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool:
        return "does not set its version" not in record.getMessage()


def _floor(value: float) -> float:
    # NaN stays NaN, for the peak function to refuse: a fit gone wrong.
    value = float(value)
    return TINY if value < TINY else value


def _length(value: float) -> float:
    # An infinite width would make 0 * inf at the centre.
    return min(_floor(value), _LARGEST)


def _bound(steepness_min: Any) -> float:
    value = real_number("steepness_min", steepness_min)
    if not 0.0 <= value < math.inf:
        raise ValueError(f"steepness_min must be 0 or positive and finite, got {value!r}")
    return value


def _side_gradients(
    distance: npt.NDArray[np.float64], amplitude: float, width: float, steepness: float
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """d/d(amplitude, center, width, steepness) of amplitude * sech(|distance * width| ** steepness).

    With t = |distance| * width and u = t ** steepness, the peak's derivative
    in u is -amplitude * sech(u) * tanh(u); u's derivatives are
    -steepness * u / distance in the centre, steepness * u / width in the
    width and u * log(t) in the steepness. At the centre itself (t = 0) the
    centre's and the steepness' terms are 0, their limits for a steepness
    above 1 and the mean of the two one-sided slopes at 1. Where the secant
    is 0 every term is 0, without the inf * 0 of a far tail.
    """
    with np.errstate(over="ignore", under="ignore", divide="ignore", invalid="ignore"):
        scaled = np.abs(distance) * width
        power = scaled**steepness
        secant = sech_cy_0(power.reshape(-1)).reshape(power.shape)
        slope = -amplitude * secant * np.tanh(power)
        inside = (secant > 0.0) & (scaled > 0.0)
        zeros = np.zeros_like(power)
        d_center = np.where(inside, slope * (-steepness) * power / np.where(inside, distance, 1.0), zeros)
        d_width = np.where(secant > 0.0, slope * steepness * power / width, zeros)
        d_steepness = np.where(inside, slope * power * np.log(np.where(inside, scaled, 1.0)), zeros)
    return secant, d_center, d_width, d_steepness


def _stacklevel() -> int:
    """The stacklevel, for a warning of this module's caller, of the first frame outside the fitting machinery."""
    level, frame = 1, sys._getframe(1)
    while frame.f_back is not None and (str(frame.f_globals.get("__name__", "")) + ".").startswith(_INTERNAL_MODULES):
        frame, level = frame.f_back, level + 1
    return level


def _slopes(function: Callable[..., float], values: Sequence[float], which: Sequence[int]) -> npt.NDArray[np.float64]:
    """Central differences of `function(*values)` in each of the values at the positions `which`."""
    slopes = np.empty(len(which))
    for position, index in enumerate(which):
        value = values[index]
        step = _AREA_STEP * max(abs(value), TINY)
        up, down = list(values), list(values)
        up[index], down[index] = value + step, value - step
        slopes[position] = (function(*up) - function(*down)) / (2.0 * step)
    return slopes


def _fit_covariance(output: Any, size: int) -> npt.NDArray[np.float64] | None:
    """The free parameters' covariance up to a factor, from what HyperSpy's optimizer returned, or None.

    Levenberg-Marquardt gives it ("covar"), the trust-region optimizers the
    Jacobian at the solution, whose pseudo-inverse square it is (as
    scipy.optimize.curve_fit and HyperSpy compute it); others give neither.
    """

    def get(name: str) -> Any:
        return output.get(name) if isinstance(output, Mapping) else getattr(output, name, None)

    covariance = get("covar")
    if isinstance(covariance, np.ndarray) and covariance.shape == (size, size):
        return np.asarray(covariance, dtype=np.float64)
    jacobian = get("jac")
    if isinstance(jacobian, np.ndarray) and jacobian.ndim == 2 and jacobian.shape[1] == size:
        _, singular, rows = np.linalg.svd(jacobian, full_matrices=False)
        keep = singular > np.finfo(np.float64).eps * max(jacobian.shape) * singular[0]
        return np.asarray((rows[keep].T / singular[keep] ** 2) @ rows[keep])
    return None


class _QuasiSechComponent(Component):  # type: ignore[misc, unused-ignore]
    """What the two components share; `_NAMES` are the parameters in the order of the peak function's arguments."""

    _NAMES: tuple[str, ...] = ()
    _SHAPES: tuple[str, ...] = ()
    _SPLIT = False
    # Each component has `_peak(x, *values)`, its peak function of the
    # parameters in the order of `_NAMES`, and `_area_of`, the area of the
    # same parameters but the centre.

    def __init__(self, steepness_min: float, **values: float) -> None:
        bound = _bound(steepness_min)
        # The peak is linear in its amplitude: HyperSpy's linear optimizers
        # ("lstsq", "ridge_regression") fit it with the shape held.
        Component.__init__(self, self._NAMES, linear_parameter_list=["amplitude"])
        for name, value in values.items():
            # Text, None and complex numbers refused as the peak functions refuse them.
            getattr(self, name).value = real_number(name, value)
        for name in self._SHAPES:
            getattr(self, name).bmin = bound if name.startswith("steepness") else 0.0
        self._position = self.center
        self._whitelist.update(_area_errors=None, _area_errors_at=None)
        # Maps of the navigation positions: a model sliced by inav takes its part.
        self._slicing_whitelist.update(_area_errors="inav", _area_errors_at="inav")
        self.isbackground = False
        self.convolved = True

    # --- evaluation -----------------------------------------------------------------------

    def _floored(self, values: Sequence[float]) -> list[float]:
        """The parameters as the peak function takes them: each width and steepness at least 1e-15."""
        floored = [float(value) for value in values]
        for index, name in enumerate(self._NAMES):
            if name.startswith("width"):
                floored[index] = _length(floored[index])
            elif name.startswith("steepness"):
                floored[index] = _floor(floored[index])
        return floored

    def _current(self) -> list[float]:
        return self._floored([getattr(self, name).value for name in self._NAMES])

    def function(self, x: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The peak at the positions `x`, with the parameters' current values."""
        return np.asarray(self._peak(np.asarray(x, dtype=np.float64), *self._current()))

    def function_nd(
        self, axis: npt.ArrayLike, parameters_values: Sequence[npt.ArrayLike] | None = None
    ) -> npt.NDArray[np.float64]:
        """The peak over `axis` at every navigation position, from the parameters' maps (or `parameters_values`)."""
        if not self._is_navigation_multidimensional:
            return self.function(axis)
        if parameters_values is None:
            parameters_values = [parameter.map["values"] for parameter in self.parameters]
        by_name = dict(zip((parameter.name for parameter in self.parameters), parameters_values, strict=True))
        maps = np.broadcast_arrays(*(np.asarray(by_name[name], dtype=np.float64) for name in self._NAMES))
        positions = np.asarray(axis, dtype=np.float64)
        result = np.empty(maps[0].shape + positions.shape)
        # One call of the peak function per position: the same bits as
        # function() there, whatever the map's size.
        for index in np.ndindex(maps[0].shape):
            result[index] = self._peak(positions, *self._floored([m[index] for m in maps]))
        return result

    # --- gradients for fit(grad="analytical") ---------------------------------------------

    def _gradients(self, x: npt.ArrayLike) -> dict[str, npt.NDArray[np.float64]]:
        """Every parameter's derivative at `x`, computed once for the grad_ calls of one Jacobian."""
        positions = np.asarray(x, dtype=np.float64)
        current = tuple(self._current())
        cached = self.__dict__.get("_gradient_cache")
        # HyperSpy asks for each parameter's gradient in turn, at the same
        # values and over the same axis.
        if cached is not None and cached[0] == current and np.array_equal(cached[1], positions):
            gradients: dict[str, npt.NDArray[np.float64]] = cached[2]
            return gradients
        values = dict(zip(self._NAMES, current, strict=True))
        distance = positions - values["center"]
        amplitude = values["amplitude"]
        sides = [("", distance < 0.0 if self._SPLIT else np.ones(distance.shape, dtype=bool))]
        if self._SPLIT:
            sides.append(("_r", ~sides[0][1]))
        result = {name: np.zeros(distance.shape) for name in self._NAMES}
        for suffix, where in sides:
            secant, d_center, d_width, d_steepness = _side_gradients(
                distance, amplitude, values["width" + suffix], values["steepness" + suffix]
            )
            result["amplitude"] += np.where(where, secant, 0.0)
            result["center"] += np.where(where, d_center, 0.0)
            result["width" + suffix] = np.where(where, d_width, 0.0)
            result["steepness" + suffix] = np.where(where, d_steepness, 0.0)
        self.__dict__["_gradient_cache"] = (current, positions.copy(), result)
        return result

    # Copies: a caller may change what it gets in place.
    def grad_amplitude(self, x: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The peak's derivative in `amplitude` at `x`: the unit peak."""
        return self._gradients(x)["amplitude"].copy()

    def grad_center(self, x: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The peak's derivative in `center` at `x` (0 at the centre itself)."""
        return self._gradients(x)["center"].copy()

    def grad_width(self, x: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The peak's derivative in `width` at `x` (left of the centre only, for the split peak)."""
        return self._gradients(x)["width"].copy()

    def grad_steepness(self, x: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The peak's derivative in `steepness` at `x` (left of the centre only, for the split peak)."""
        return self._gradients(x)["steepness"].copy()

    # --- derived quantities ---------------------------------------------------------------

    def _area(self, *values: float) -> float:
        # The area takes the peak function's parameters but the centre.
        amplitude, _center, *shape = self._floored(values)
        return float(self._area_of(amplitude, *shape))

    @property
    def height(self) -> float:
        """The peak's maximum, at `center`: `amplitude` itself, whatever the widths and steepnesses."""
        return float(self.amplitude.value)

    @height.setter
    def height(self, value: float) -> None:
        self.amplitude.value = real_number("height", value)

    @property
    def area(self) -> float:
        """The integral of the peak over the real line, in closed form, as the lmfit models' `area`.

        For a binned signal (as EELS spectra are), HyperSpy multiplies the
        component by the channel width, so the area is in counts.
        """
        return self._area(*(getattr(self, name).value for name in self._NAMES))

    @property
    def area_std(self) -> float | None:
        """The area's standard deviation, propagated to first order from the parameters' covariance.

        After a fit whose optimizer gives the covariance (HyperSpy's default
        Levenberg-Marquardt, "trf", "dogbox"), with the correlations of the
        component's free parameters, as the lmfit models' `area` error bar;
        otherwise from the parameters' `std` alone, as if uncorrelated (see
        docs/peaks.md for how far apart the two are). None before a fit that
        gave standard deviations; NaN when one of them is NaN.
        """
        values = [getattr(self, name).value for name in self._NAMES]
        stds = [getattr(self, name).std for name in self._NAMES]
        return self._area_error(self._current_index(), values, stds)

    def area_as_signal(self, field: str = "values") -> Any:
        """The area ("values") or its standard deviation ("std") at every navigation position, as a HyperSpy signal.

        Like `Parameter.as_signal`: a signal over the model's navigation axes,
        NaN where the parameters were never set there.
        """
        if field not in ("values", "std"):
            raise ValueError(f"field must be 'values' or 'std', got {field!r}")
        maps = [getattr(self, name).map for name in self._NAMES]
        template = self.amplitude.as_signal("values")
        data = np.full(template.data.shape, np.nan)
        for index in np.ndindex(data.shape):
            if not all(m["is_set"][index] for m in maps):
                continue
            values = [float(m["values"][index]) for m in maps]
            if field == "values":
                data[index] = self._area(*values)
            else:
                error = self._area_error(index, values, [float(m["std"][index]) for m in maps])
                data[index] = math.nan if error is None else error
        template.data = data
        template.metadata.General.title = f"{self.name} area" + (" std" if field == "std" else "")
        return template

    def _current_index(self) -> tuple[int, ...]:
        # Where HyperSpy keeps the current position's values in the parameters' maps.
        return tuple(self._axes_manager.indices[::-1]) if self._axes_manager is not None else ()

    def _area_error(self, index: tuple[int, ...], values: Sequence[float], stds: Sequence[Any]) -> float | None:
        """The area's error at the map position `index` for these values: the fit's, else the uncorrelated one."""
        errors, at = self.__dict__.get("_area_errors"), self.__dict__.get("_area_errors_at")
        if errors is not None and at is not None:
            stored = np.asarray(at[index]).reshape(-1)
            if np.array_equal(stored, np.asarray(values, dtype=np.float64)):
                return float(np.asarray(errors[index]).reshape(-1)[0])
        known = {
            position: float(stds[position])
            for position, name in enumerate(self._NAMES)
            if getattr(self, name).free and stds[position] is not None
        }
        if not known:
            return None
        if not all(math.isfinite(std) for std in known.values()):
            return math.nan
        slopes = _slopes(self._area, values, list(known))
        return math.sqrt(sum((slope * std) ** 2 for slope, std in zip(slopes, known.values(), strict=True)))

    def _fitted_area_error(self) -> float | None:
        """The area's error from the covariance of the fit that just ended, or None where it gave none."""
        model = self.model
        output, solution = getattr(model, "fit_output", None), getattr(model, "p0", None)
        free = sorted(self.free_parameters, key=lambda parameter: parameter.name)
        if output is None or solution is None or not free:
            return None
        covariance = _fit_covariance(output, np.size(solution))
        if covariance is None:
            return None
        # HyperSpy lays the free parameters out component after component, each
        # component's by name.
        offset = 0
        for component in model:
            if component is self:
                break
            if component.active:
                offset += component._nfree_param
        block = covariance[offset : offset + len(free), offset : offset + len(free)]
        # The optimizer's covariance is unscaled: the parameters' std, which
        # HyperSpy scaled by the residuals, give the factor.
        scale = None
        for position, parameter in enumerate(free):
            std = parameter.std
            if std is not None and math.isfinite(std) and block[position, position] > 0.0:
                scale = std**2 / block[position, position]
                break
        if scale is None:
            return None
        values = [getattr(self, name).value for name in self._NAMES]
        slopes = _slopes(self._area, values, [self._NAMES.index(parameter.name) for parameter in free])
        variance = float(slopes @ (block * scale) @ slopes)
        return math.sqrt(variance) if variance >= 0.0 else math.nan

    def _create_arrays(self) -> None:
        super()._create_arrays()
        # The fits' area errors, by position, and the values each was found
        # for: saved with the model, and valid while those values hold.
        shape = self.amplitude.map.shape
        self._area_errors = np.full(shape, np.nan)
        self._area_errors_at = np.full(shape + (len(self._NAMES),), np.nan)

    # --- saving --------------------------------------------------------------------------

    def as_dictionary(self, fullcopy: bool = True) -> dict[str, Any]:
        """The component as HyperSpy saves it, with the package's distribution and version for its package."""
        from . import __version__

        logger, quiet = logging.getLogger(_PACKAGE_INFO_LOGGER), _NoVersionComplaint()
        logger.addFilter(quiet)
        try:
            dictionary: dict[str, Any] = super().as_dictionary(fullcopy)
        finally:
            logger.removeFilter(quiet)
        dictionary.update(package=_DISTRIBUTION, package_version=__version__)
        return dictionary

    # --- start values ---------------------------------------------------------------------

    def estimate_parameters(self, signal: Any, x1: float | None, x2: float | None, only_current: bool = False) -> bool:
        """Start values from the peak in `signal` between `x1` and `x2`, as the lmfit models' guess() finds them.

        The amplitude is the peak's rise over the window's lowest value (in
        counts per unit of the signal axis for a binned signal, as the
        model evaluates the component); NaN and infinite values are left out.
        With `only_current` the current navigation position is estimated,
        otherwise every one, into the parameters' maps.

        Data that the guess refuses (complex numbers) raise TypeError; a
        single spectrum without a finite value in the window raises
        ValueError, while in a map such a position is left unset. Returns
        True when every position asked for was estimated.
        """
        super()._estimate_parameters(signal)
        axis = signal.axes_manager.signal_axes[0]
        first, last = axis.value_range_to_indices(x1, x2)
        positions = np.asarray(axis.axis[first:last], dtype=np.float64)

        def scale(values: dict[str, float]) -> dict[str, float]:
            if axis.is_binned:
                values["amplitude"] /= self._channel_width(axis, values["center"])
            return values

        if only_current:
            # The navigation indices run in the array's reverse order.
            data = np.asarray(signal.data[tuple(signal.axes_manager.indices[::-1])])[first:last]
            values = scale(estimate_peak(data, positions, split=self._SPLIT, by_fwhm=False))
            for name in self._NAMES:
                getattr(self, name).value = values[name]
            return True

        data = np.moveaxis(np.asarray(signal.data), axis.index_in_array, -1)[..., first:last]
        if self.amplitude.map is None:
            self._create_arrays()
        parameters = [getattr(self, name) for name in self._NAMES]
        complete = True
        for index in np.ndindex(data.shape[:-1]):
            spectrum = data[index]
            if np.isrealobj(spectrum) and not np.isfinite(spectrum).any():
                complete = False
                for parameter in parameters:
                    parameter.map["is_set"][index] = False
                continue
            values = scale(estimate_peak(spectrum, positions, split=self._SPLIT, by_fwhm=False))
            for parameter in parameters:
                parameter.map["values"][index] = values[parameter.name]
                parameter.map["is_set"][index] = True
        self.fetch_stored_values()
        return complete

    @staticmethod
    def _channel_width(axis: Any, center: float) -> float:
        if axis.is_uniform:
            return float(axis.scale)
        return float(np.gradient(axis.axis)[axis.value2index(center)])

    # --- the not-a-peak warning after a fit -----------------------------------------------

    @property
    def model(self) -> Any:
        """The model that holds the component, or None; HyperSpy sets it when the component is appended or removed."""
        return self.__dict__.get("_holding_model")

    @model.setter
    def model(self, model: Any) -> None:
        old = self.__dict__.get("_holding_model")
        if old is not None:
            old.events.fitted.disconnect(self._check_fit)
        self.__dict__["_holding_model"] = model
        if model is not None:
            model.events.fitted.connect(self._check_fit, [])

    def _check_fit(self) -> None:
        if not self.active:
            return
        output = getattr(self.model, "fit_output", None)
        solution: Any = output.get("x") if isinstance(output, Mapping) else None
        if solution is not None and np.ndim(solution) > 1:
            # A linear multifit of every pixel at once: it fits the linear
            # parameters (the amplitude) alone, so the shape is what it was,
            # and HyperSpy writes the maps only after this event.
            return
        error = self._fitted_area_error()
        if error is not None and self.__dict__.get("_area_errors") is not None:
            index = self._current_index()
            self._area_errors[index] = error
            self._area_errors_at[index] = [getattr(self, name).value for name in self._NAMES]
        values = {name: getattr(self, name).value for name in self._SHAPES if name.startswith("steepness")}
        values["fwhm"] = self.fwhm
        values["area"] = self.area
        prefix = f"{self.name}."
        if self._is_navigation_multidimensional:
            prefix = f"{self.name} at {tuple(self._axes_manager.indices)}: {self.name}."
        level = _stacklevel()
        if not warn_if_not_a_peak(values, {"area": self.area_std}, prefix=prefix, stacklevel=level):
            self._warn_at_the_bound(prefix, level)

    def _warn_at_the_bound(self, prefix: str, level: int) -> None:
        # A steepness held up by a bound at or above the threshold is a fit
        # that would have gone below it: no peak either, only hidden. (Only
        # HyperSpy's bounded fits hold a parameter at its bound.)
        for name in self._SHAPES:
            parameter = getattr(self, name)
            bound = parameter.bmin
            if not name.startswith("steepness") or not parameter.free or bound is None:
                continue
            if bound >= MIN_PEAK_STEEPNESS and parameter.value - bound <= _AT_THE_BOUND * bound:
                warnings.warn(
                    f"{prefix}{name} = {parameter.value:.4g} is at its lower bound {bound:.4g}: the data "
                    "ask for a flatter curve, a pedestal or a step rather than a peak",
                    NotAPeakWarning,
                    stacklevel=level + 1,
                )


class QuasiSech(_QuasiSechComponent):
    r"""A quasi hyperbolic secant peak: amplitude * sech(\|(x - center) * width\| ** steepness).

    ============== ==========================================================
    Parameter      Meaning
    ============== ==========================================================
    amplitude      the peak's height, its value at `center`
    center         the position of the peak
    width          an inverse length: a larger width, a narrower peak (>= 0)
    steepness      1 for a plain secant, larger for a flatter top
                   (>= steepness_min)
    ============== ==========================================================

    The parameters and their names are those of `QuasiSechModel`, and so is
    the keyword `steepness_min`, the steepness' lower bound (`bmin`, default
    0): `MIN_PEAK_STEEPNESS` keeps a bounded fit (`m.fit(bounded=True)`) a
    peak, and a fit held at that bound warns `NotAPeakWarning`. `height`
    (equal to `amplitude`) and `fwhm`, 2 * arccosh(2) ** (1 / steepness) /
    width, can be read and set; `area`, 4 * amplitude * Gamma(1 + 1/s) *
    beta(1/s) / width, and its `area_std` are read-only.
    """

    _NAMES = ("amplitude", "center", "width", "steepness")
    _SHAPES = ("width", "steepness")

    @staticmethod
    def _peak(x: npt.NDArray[np.float64], *values: float) -> npt.NDArray[np.float64]:
        return quasi_sech_peak(x, *values)

    @staticmethod
    def _area_of(*values: float) -> float:
        return quasi_sech_area(*values)

    def __init__(
        self,
        amplitude: float = 1.0,
        center: float = 0.0,
        width: float = 1.0,
        steepness: float = 1.0,
        *,
        steepness_min: float = 0.0,
    ) -> None:
        super().__init__(steepness_min, amplitude=amplitude, center=center, width=width, steepness=steepness)

    @property
    def fwhm(self) -> float:
        """The full width at half maximum, 2 * arccosh(2) ** (1 / steepness) / width; setting it sets `width`."""
        return quasi_sech_fwhm(_length(self.width.value), _floor(self.steepness.value))

    @fwhm.setter
    def fwhm(self, value: float) -> None:
        self.width.value = quasi_sech_width(value, _floor(self.steepness.value))


class SplitQuasiSech(_QuasiSechComponent):
    r"""An asymmetric quasi hyperbolic secant peak, each side of the centre with its own width and steepness.

    amplitude * sech(\|(x - center) * width\| ** steepness) for x < center and
    amplitude * sech(\|(x - center) * width_r\| ** steepness_r) for x >= center.

    ============== ==========================================================
    Parameter      Meaning
    ============== ==========================================================
    amplitude      the peak's height, its value at `center`
    center         the position of the peak's top
    width          the left side's inverse length (>= 0)
    steepness      the left side's steepness (>= steepness_min)
    width_r        the right side's inverse length (>= 0)
    steepness_r    the right side's steepness (>= steepness_min)
    ============== ==========================================================

    The parameters and their names are those of `SplitQuasiSechModel`, and so
    is the keyword `steepness_min`, the lower bound of both steepnesses, as
    for `QuasiSech`. `height` (equal to `amplitude`) can be read and set; `fwhm`, the sum of
    the two half widths at half maximum, `area`, the mean of the two sides'
    symmetric areas, and `area_std` are read-only.
    """

    _NAMES = ("amplitude", "center", "width", "steepness", "width_r", "steepness_r")
    _SHAPES = ("width", "steepness", "width_r", "steepness_r")
    _SPLIT = True

    @staticmethod
    def _peak(x: npt.NDArray[np.float64], *values: float) -> npt.NDArray[np.float64]:
        return split_quasi_sech_peak(x, *values)

    @staticmethod
    def _area_of(*values: float) -> float:
        return split_quasi_sech_area(*values)

    def __init__(
        self,
        amplitude: float = 1.0,
        center: float = 0.0,
        width: float = 1.0,
        steepness: float = 1.0,
        width_r: float = 1.0,
        steepness_r: float = 1.0,
        *,
        steepness_min: float = 0.0,
    ) -> None:
        super().__init__(
            steepness_min,
            amplitude=amplitude,
            center=center,
            width=width,
            steepness=steepness,
            width_r=width_r,
            steepness_r=steepness_r,
        )

    @property
    def fwhm(self) -> float:
        """The full width at half maximum: the two sides' half widths at half maximum added."""
        width, steepness, width_r, steepness_r = self._current()[2:]
        return split_quasi_sech_fwhm(width, steepness, width_r, steepness_r)

    def grad_width_r(self, x: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The peak's derivative in `width_r` at `x` (at and right of the centre)."""
        return self._gradients(x)["width_r"].copy()

    def grad_steepness_r(self, x: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The peak's derivative in `steepness_r` at `x` (at and right of the centre)."""
        return self._gradients(x)["steepness_r"].copy()
