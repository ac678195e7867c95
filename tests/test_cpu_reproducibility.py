"""What moves between NumPy's AVX-512 and AVX2 loops: measured by the example that the docs quote."""

import importlib.util
import pathlib
import subprocess
import sys

import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "cpu_reproducibility.py"


def table_rows(output, first_cell):
    for line in output.splitlines():
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if line.startswith("| ") and cells[0] == first_cell:
            return cells[1:]
    raise AssertionError(f"no row {first_cell!r} in\n{output}")


def test_the_secant_is_bit_identical_and_fits_move_far_below_their_errors(tmp_path):
    for client in ("lmfit", "spectrapepper", "exspy"):
        if importlib.util.find_spec(client) is None:
            pytest.skip(f"{client} is not installed")
    process = subprocess.run(
        [sys.executable, "-P", str(EXAMPLE), "--size", "20001"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert process.returncode == 0, process.stderr
    if "found no AVX-512 features" in process.stdout:
        pytest.skip("this CPU has no AVX-512 loops to compare with")
    # sech_cy_0's own loop, never NumPy's: the same bits under either set of loops.
    assert table_rows(process.stdout, "`sech_cy_0`")[:2] == ["0.00%", "0 ulp"]
    # The peaks take NumPy's power and exp: a few ulp of the height at most.
    for name in ("`quasi_sech_peak`", "`quasi_sech_fwhm_peak`", "`split_quasi_sech_peak`"):
        assert float(table_rows(process.stdout, name)[2]) < 1e-15, process.stdout
    for fit in ("Raman 206", "EELS plasmon"):
        relative, in_errors = map(float, table_rows(process.stdout, fit))
        assert relative < 1e-8 and in_errors < 1e-6, process.stdout
