"""How far the peak functions and a fit move between NumPy's AVX-512 and AVX2 loops.

    python examples/cpu_reproducibility.py               # the table
    python examples/cpu_reproducibility.py --size 10001  # fewer points

NumPy picks its SIMD loops (exp, power, cosh, ...) at start-up by the CPU's
features; NPY_DISABLE_CPU_FEATURES, set before NumPy is imported, turns some
off. The script runs the same computation in two child processes, one with
NumPy's defaults and one with every AVX-512 feature that this NumPy reports
(`np.show_config(mode="dicts")["SIMD Extensions"]["found"]`) disabled, and
compares:

- the values of the peak functions (and, for scale, of `sech_cy_0` and of
  NumPy's own exp, power and cosh) on the same points: the share of
  elements that differ and the largest difference in units in the last place;
- two fits: the Raman band near 206 1/cm of spectrapepper's first spectrum
  (QuasiSechModel on a line) and the EELS plasmon of exspy's low-loss
  spectrum (SplitQuasiSechModel on a line, Poisson weights): the largest
  change of a parameter, relative and in units of its standard error.

On a CPU without AVX-512 there is nothing to compare, and the script says so.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

FUNCTIONS = ("quasi_sech_peak", "quasi_sech_fwhm_peak", "split_quasi_sech_peak", "sech_cy_0", "exp", "power", "cosh")


def avx512_features():
    """The AVX-512 features among those this NumPy found on the CPU (x86-64-v4 is AVX-512)."""
    found = np.show_config(mode="dicts")["SIMD Extensions"]["found"]
    return [name for name in found if name.startswith("AVX512") or name == "X86_V4"]


def values(size):
    from morvane.pellix.ostrel.peaks import quasi_sech_fwhm_peak, quasi_sech_peak, split_quasi_sech_peak
    from morvane.pellix.ostrel.quasi_sech_cy import sech_cy_0

    x = np.linspace(150.0, 260.0, size)
    t = np.linspace(-30.0, 30.0, size)
    return {
        "quasi_sech_peak": quasi_sech_peak(x, 10.0, 205.8, 0.32, 1.3),
        "quasi_sech_fwhm_peak": quasi_sech_fwhm_peak(x, 10.0, 205.8, 7.7, 1.7),
        "split_quasi_sech_peak": split_quasi_sech_peak(x, 10.0, 205.8, 0.4, 0.8, 0.25, 1.7),
        "sech_cy_0": sech_cy_0(t),
        "exp": np.exp(t),
        "power": np.power(np.abs(t), 1.3),
        "cosh": np.cosh(t),
    }


def fits():
    import lmfit
    import spectrapepper

    from morvane.pellix.ostrel import _spectra
    from morvane.pellix.ostrel.peaks_lmfit import QuasiSechModel, SplitQuasiSechModel

    shift, intensities = spectrapepper.load_spectras()
    shift, intensity = np.asarray(shift, dtype=float), np.asarray(intensities[0], dtype=float)
    band = (shift > 192.0) & (shift < 235.0)
    energy, counts = _spectra.read_emsa(_spectra.exspy_data("tests/components/lowloss_spectrum.msa"))
    plasmon = (energy > 20.0) & (energy < 50.0)
    found = {}
    for name, model, x, y, weights in (
        ("Raman 206", QuasiSechModel(), shift[band], intensity[band], None),
        ("EELS plasmon", SplitQuasiSechModel(), energy[plasmon], counts[plasmon], 1.0 / np.sqrt(counts[plasmon])),
    ):
        baseline = lmfit.models.LinearModel()
        level = float(np.min(y))
        parameters = model.guess(y - level, x=x) + baseline.make_params(slope=0.0, intercept=level)
        result = (model + baseline).fit(y, parameters, x=x, weights=weights)
        found[name] = {key: (p.value, p.stderr) for key, p in result.params.items() if p.stderr}
    return found


def child(out, size):
    np.savez(out, **values(size))
    # The features NumPy runs with: a disabled one is no longer among them.
    found = np.show_config(mode="dicts")["SIMD Extensions"]["found"]
    with open(out + ".json", "w", encoding="utf-8") as file:
        json.dump({"fits": fits(), "numpy": np.__version__, "found": found}, file)


def run_child(directory, name, size, disabled):
    env = dict(os.environ)
    env.pop("NPY_DISABLE_CPU_FEATURES", None)
    if disabled:
        env["NPY_DISABLE_CPU_FEATURES"] = " ".join(disabled)
    out = os.path.join(directory, name)
    subprocess.run(
        [sys.executable, "-P", __file__, "--child", out, "--size", str(size)], env=env, check=True, timeout=600
    )
    arrays = dict(np.load(out + ".npz"))
    with open(out + ".json", encoding="utf-8") as file:
        return arrays, json.load(file)


def ulps(a, b):
    """|a - b| in units in the last place of the larger; 0 where both are equal (inf and NaN included)."""
    same = (a == b) | (np.isnan(a) & np.isnan(b))
    scale = np.spacing(np.maximum(np.abs(a), np.abs(b)))
    with np.errstate(invalid="ignore"):
        return np.where(same, 0.0, np.abs(a - b) / scale)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1_000_001, help="points per function (default 1000001)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        child(arguments.child, arguments.size)
        return
    disabled = avx512_features()
    if not disabled:
        print("This NumPy found no AVX-512 features on this CPU: there is no second set of loops to compare.")
        return
    with tempfile.TemporaryDirectory() as directory:
        wide, wide_info = run_child(directory, "avx512", arguments.size, [])
        narrow, narrow_info = run_child(directory, "avx2", arguments.size, disabled)
    still = sorted(set(disabled) & set(narrow_info["found"]))
    if still:
        raise SystemExit(f"NPY_DISABLE_CPU_FEATURES left {still} enabled")
    print(f"NumPy {wide_info['numpy']}; NPY_DISABLE_CPU_FEATURES={' '.join(disabled)!r} against the defaults")
    print(f"features: {', '.join(wide_info['found'])} against {', '.join(narrow_info['found'])}")
    print(f"{arguments.size:,} points per function")
    print()
    print("| function | elements that differ | largest difference | largest difference / largest value |")
    print("|---|---:|---:|---:|")
    for name in FUNCTIONS:
        apart = ulps(wide[name], narrow[name])
        # The ulps are largest in far tails, where the values are tiny: against the peak's height they vanish.
        scaled = np.max(np.abs(wide[name] - narrow[name])) / np.max(np.abs(wide[name]))
        print(f"| `{name}` | {np.mean(apart > 0):.2%} | {apart.max():.0f} ulp | {scaled:.1e} |")
    print()
    print("| fit | largest relative change of a parameter | largest change / its standard error |")
    print("|---|---:|---:|")
    for name, parameters in wide_info["fits"].items():
        relative, in_errors = 0.0, 0.0
        for key, (value, stderr) in parameters.items():
            other = narrow_info["fits"][name][key][0]
            relative = max(relative, abs(other - value) / abs(value) if value else abs(other))
            in_errors = max(in_errors, abs(other - value) / stderr)
        print(f"| {name} | {relative:.1e} | {in_errors:.1e} |")


if __name__ == "__main__":
    main()
