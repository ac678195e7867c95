"""The floor library (bench/floor.cpp, built into build/bench) through ctypes."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]

_PTR, _SIZE, _I64 = ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_int64
LANES = {"avx512": 8, "avx2_fma": 4}  # doubles per vector of each path
# A loop over (x, x's stride, result, result's stride, n, den_default, repeats).
_LOOP_ARGS = [_PTR, _SIZE, _PTR, _SIZE, _SIZE, ctypes.c_double, _I64]


class Floor:
    """The C++ loops of bench/floor.cpp; each call times itself and returns nanoseconds."""

    def __init__(self, path: Path):
        self.path = path
        lib = ctypes.CDLL(str(path))
        self._loop = _bind(lib.ostrel_bench_secant_loop, _LOOP_ARGS, _I64)
        self._scalar = _bind(lib.ostrel_bench_secant_loop_scalar, _LOOP_ARGS, _I64)
        self._copy = _bind(lib.ostrel_bench_copy, [_PTR, _SIZE, _PTR, _SIZE, _SIZE, _I64], _I64)
        self._path_loop = _bind(lib.ostrel_bench_secant_loop_path, [ctypes.c_char_p, ctypes.c_int, *_LOOP_ARGS], _I64)
        # chooses the loop, as the module's start-up does
        self.exp_path = _bind(lib.ostrel_bench_exp_path, [], ctypes.c_char_p)().decode()
        names = _bind(lib.ostrel_bench_vector_paths, [], ctypes.c_char_p)().decode()
        self.vector_paths = [name for name in names.split(",") if name]
        self._clock_hz = _bind(lib.ostrel_bench_clock_hz, [], ctypes.c_double)
        self._throughput_floor = _bind(lib.ostrel_bench_throughput_floor, [ctypes.c_char_p, _I64], _I64)
        self._floor_vectors = _bind(lib.ostrel_bench_throughput_floor_vectors, [], ctypes.c_int)()
        self._lib = lib

    def clock_hz(self) -> float:
        """The core clock from a dependent chain of integer adds; 0.0 where it cannot be estimated."""
        return self._clock_hz()

    def throughput_floor(self, path: str, rounds: int = 20, trips: int = 100_000) -> float | None:
        """Nanoseconds per element of the synthetic loop of the path's instruction mix without dependences
        (bench/throughput_floor.cpp), the least over `rounds`; None where this CPU does not run the path."""
        if path not in self.vector_paths:
            return None
        elements = trips * self._floor_vectors * LANES[path]
        best = min(self._throughput_floor(path.encode(), trips) for _ in range(rounds))
        return None if best < 0 else best / elements

    def secant_loop(self, x: np.ndarray, res: np.ndarray, repeats: int, den_default: float = 0.0) -> int:
        return self._loop(*_items(x, res), den_default, repeats)

    def secant_loop_scalar(self, x: np.ndarray, res: np.ndarray, repeats: int, den_default: float = 0.0) -> int:
        return self._scalar(*_items(x, res), den_default, repeats)

    def secant_loop_path(
        self, path: str, gather: bool, x: np.ndarray, res: np.ndarray, repeats: int, den_default: float = 0.0
    ) -> int:
        """The lane loop of one vector path itself (table read by rows, or by gathers), without secant_loop's checks."""
        ns = self._path_loop(path.encode(), int(gather), *_items(x, res), den_default, repeats)
        if ns < 0:
            raise ValueError(f"this CPU does not run the {path} path")
        return ns

    def copy(self, x: np.ndarray, res: np.ndarray, repeats: int) -> int:
        return self._copy(*_items(x, res), repeats)


def _bind(function, argtypes: list, restype):
    function.argtypes = argtypes
    function.restype = restype
    return function


def _items(x: np.ndarray, res: np.ndarray) -> tuple[int, int, int, int, int]:
    """The arguments that every loop takes first: both arrays' data and strides, and n."""
    return x.ctypes.data, x.strides[0], res.ctypes.data, res.strides[0], x.shape[0]


def find_floor(explicit: str | None) -> Path | None:
    if explicit:
        return Path(explicit)
    if os.environ.get("OSTREL_BENCH_FLOOR"):
        return Path(os.environ["OSTREL_BENCH_FLOOR"])
    for suffix in (".so", ".dylib", ".dll"):
        candidate = REPO / "build" / "bench" / f"ostrel_bench_floor{suffix}"
        if candidate.exists():
            return candidate
    return None
