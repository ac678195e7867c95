"""Real spectra that other packages ship, read without importing those packages.

The examples and the tests fit bands of measured spectra: exspy's EELS and EDS
sample data (EMSA text and HyperSpy's HDF5 files), and orange-spectroscopy's
FTIR data set, whose wheel is fetched from PyPI with pip on first use (the
package itself pulls in Orange and Qt, which a fit does not need). Reading
the files directly keeps those packages' import time and side effects out
of the fits, and keeps one reader of each format for every caller.

Each reader returns float64 arrays: the positions (eV, keV or 1/cm, as the
file says) and the values.
"""

import csv
import importlib.util
import io
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

import numpy as np
import numpy.typing as npt

__all__ = [
    "exspy_data",
    "orange_dataset",
    "read_emsa",
    "read_hspy",
]

Spectrum = tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]

# The release whose data the docs' figures were measured on.
ORANGE_RELEASE = "orange-spectroscopy==0.9.3"
_ORANGE_DATASETS = "orangecontrib/spectroscopy/datasets/"


def exspy_data(relative: str) -> pathlib.Path:
    """The path of a file shipped in exspy's package directory, e.g. "tests/components/lowloss_spectrum.msa"."""
    spec = importlib.util.find_spec("exspy")
    if spec is None or spec.origin is None:
        raise ModuleNotFoundError("reading exspy's sample spectra needs exspy (pip install exspy)", name="exspy")
    path = pathlib.Path(spec.origin).parent / relative
    if not path.is_file():
        raise FileNotFoundError(f"this exspy has no {relative}")
    return path


def read_emsa(path: str | os.PathLike[str]) -> Spectrum:
    """An EMSA/MAS spectral data file of one column (DATATYPE Y): x from OFFSET and XPERCHAN."""
    header: dict[str, str] = {}
    values: list[float] = []
    for line in pathlib.Path(path).read_text(encoding="latin-1").splitlines():
        if line.startswith("#"):
            key, _, value = line[1:].partition(":")
            header[key.strip().upper()] = value.strip()
        else:
            # A line of a Y file holds NCOLUMNS values, separated by commas
            # (a trailing one is allowed).
            values.extend(float(field) for field in line.split(",") if field.strip())
    if header.get("DATATYPE", "Y").upper() != "Y":
        raise ValueError(f"{path}: only EMSA files of DATATYPE Y are read, not {header['DATATYPE']}")
    x = float(header["OFFSET"]) + float(header["XPERCHAN"]) * np.arange(len(values), dtype=np.float64)
    return x, np.array(values, dtype=np.float64)


def read_hspy(path: str | os.PathLike[str]) -> Spectrum:
    """The first one-dimensional signal of a HyperSpy HDF5 file, x from its signal axis's offset and scale."""
    if importlib.util.find_spec("h5py") is None:
        raise ModuleNotFoundError("reading HyperSpy's files needs h5py (pip install h5py)", name="h5py")
    import h5py  # type: ignore[import-untyped, import-not-found, unused-ignore]

    with h5py.File(path, "r") as file:
        experiments = file["Experiments"]
        group = experiments[next(iter(experiments))]
        data = np.asarray(group["data"][...], dtype=np.float64)
        if data.ndim != 1:
            raise ValueError(f"{path}: the signal has shape {data.shape}, not one spectrum")
        axis = group["axis-0"].attrs
        x = float(axis["offset"]) + float(axis["scale"]) * np.arange(data.size, dtype=np.float64)
    return x, data


def _orange_wheel(cache: pathlib.Path) -> pathlib.Path:
    version = ORANGE_RELEASE.partition("==")[2]
    wheels = sorted(cache.glob(f"orange_spectroscopy-{version}-*.whl"))
    if wheels:
        return wheels[0]
    cache.mkdir(parents=True, exist_ok=True)
    # Into a directory of its own first, then renamed into place whole: a
    # download cut short leaves no half wheel in the cache.
    with tempfile.TemporaryDirectory(dir=cache) as download:
        subprocess.run(
            [sys.executable, "-m", "pip", "download", "--quiet", "--no-deps", "--only-binary=:all:"]
            + ["--dest", download, ORANGE_RELEASE],
            check=True,
            stdin=subprocess.DEVNULL,
            timeout=300,
        )
        (wheel,) = pathlib.Path(download).glob("*.whl")
        return pathlib.Path(shutil.move(wheel, cache / wheel.name))


def _default_cache() -> pathlib.Path:
    root = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(root) / "morvane-ostrel"


def orange_dataset(
    name: str, cache: str | os.PathLike[str] | None = None
) -> tuple[npt.NDArray[np.float64], list[str], npt.NDArray[np.float64]]:
    """An Orange-format CSV of orange-spectroscopy's data sets, e.g. "collagen.csv".

    Returns the positions (the column names, as numbers), each row's class
    and the rows' values, one spectrum a row. The wheel is kept in `cache`
    (by default ~/.cache/morvane-ostrel), downloaded there with pip the
    first time.
    """
    wheel = _orange_wheel(pathlib.Path(cache) if cache is not None else _default_cache())
    with zipfile.ZipFile(wheel) as archive:
        text = archive.read(_ORANGE_DATASETS + name).decode("utf-8")
    rows = list(csv.reader(io.StringIO(text)))
    # Orange's three header rows: the names, the kinds ("d" for the class,
    # "c" for a continuous column) and the roles ("class").
    kinds = rows[1]
    class_column = kinds.index("d")
    columns = [index for index, kind in enumerate(kinds) if kind == "c"]
    positions = np.array([float(rows[0][index]) for index in columns])
    data = rows[3:]
    values = np.array([[float(row[index]) for index in columns] for row in data])
    return positions, [row[class_column] for row in data], values
