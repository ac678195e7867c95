"""The report: Markdown tables of the measurements, the ratios and the targets, and the same as JSON."""

from __future__ import annotations

import json
import os
import platform
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import numpy as np

from morvane.pellix.ostrel import quasi_sech_cy as ext

from .contenders import Contender
from .floor import Floor
from .targets import VECTOR_PATHS, peers_of, ratio, size_label


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def fmt_bytes(b: int) -> str:
    for unit, scale in (("MiB", 2**20), ("KiB", 2**10)):
        if abs(b) >= scale:
            return f"{b / scale:.3g} {unit}"
    return f"{b} B"


def table(header: list[str], rows: list[list[str]]) -> str:
    rule = "|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|"
    lines = ["| " + " | ".join(header) + " |", rule]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def section(title: str, header: list[str], rows: list[list[str]]) -> list[str]:
    return ["", f"### {title}", "", table(header, rows)]


def _cpuinfo(prefix: str) -> str | None:
    """The value of /proc/cpuinfo's first line that starts with prefix."""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith(prefix):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def module_exp_path() -> tuple[str, str | None]:
    """The element loop that the module's own start-up chose, as its runtime report names it.

    The report's child process imports the module with this environment, so it
    makes the choice that this process's import made; the floor library makes
    its own, which OSTREL_DISABLE_EXP_PATHS does not steer.
    """
    try:
        report = subprocess.run(
            [sys.executable, "-m", "morvane.pellix.ostrel", "--json"],
            capture_output=True,
            text=True,
            timeout=120,
            check=True,
        )
        choice = json.loads(report.stdout)["sech_cy_0_exp_path"]
    except (OSError, subprocess.SubprocessError, ValueError, KeyError, TypeError) as error:
        return "unknown", f"the runtime report failed: {error}"
    if choice.get("path") is None:
        return "unknown", f"the module's import failed: {choice.get('import_error')}"
    return choice["path"], choice.get("reason")


def machine_info(floor: Floor | None, clocks: dict[int, float], throughput_floor: dict[str, float]) -> dict:
    cpu = _cpuinfo("model name") or platform.processor() or platform.machine()
    try:
        cpuinfo_mhz = float(_cpuinfo("cpu MHz") or "")
    except ValueError:
        cpuinfo_mhz = None
    libc = platform.libc_ver()
    exp_path, exp_path_reason = module_exp_path()
    return {
        "cpu": cpu,
        "logical_cpus": os.cpu_count(),
        "python": sys.version.split()[0],
        "numpy": np.__version__,
        "libc": " ".join(libc) if libc[0] else "",
        "platform": platform.platform(),
        "module": ext.__file__,
        "floor_library": str(floor.path) if floor else None,
        "exp_path": exp_path,
        "exp_path_reason": exp_path_reason,
        "floor_exp_path": floor.exp_path if floor else None,
        "vector_paths": floor.vector_paths if floor else [],
        # cycles per element are ns per element times the clock of their size; empty where it is not known
        "clock_hz": {str(n): hz for n, hz in clocks.items()},
        "clock_source": "a chain of dependent integer adds, one cycle each, timed in C++ before and after each size"
        if clocks
        else None,
        "cpuinfo_mhz": cpuinfo_mhz,
        # cycles per element of each vector path's synthetic loop: its ordinary steps' instructions, no dependences
        "throughput_floor": throughput_floor,
    }


def header(info: dict, args) -> list[str]:
    out = [
        f"CPU: {info['cpu']} ({info['logical_cpus']} logical CPUs); Python {info['python']}, "
        f"NumPy {info['numpy']}, {info['libc']}",
        f"{args.rounds} rounds, each measurement at least {fmt_time(args.min_time)}; "
        "figures are minima over the rounds unless said otherwise.",
        f"exp path of sech_cy_0: {info['exp_path']}"
        + (f" ({info['exp_path_reason']})" if info["exp_path_reason"] else "")
        + "; vector paths that this CPU runs: "
        + (", ".join(info["vector_paths"]) or "none"),
    ]
    floor_path = info["floor_exp_path"]
    if floor_path is not None and floor_path != info["exp_path"]:
        out.append(f"the floor library's own choice differs: {floor_path} (its C++ loop rows run that path)")
    clocks = {int(n): hz for n, hz in info["clock_hz"].items()}
    if clocks:
        mhz = f"; /proc/cpuinfo says {info['cpuinfo_mhz']:.0f} MHz" if info["cpuinfo_mhz"] else ""
        low, high = min(clocks.values()) / 1e9, max(clocks.values()) / 1e9
        out.append(f"core clock: {low:.3f} to {high:.3f} GHz over the sizes, from {info['clock_source']}{mhz}")
    else:
        out.append("core clock: not estimated; no cycles per element")
    if info["throughput_floor"]:
        floors = ", ".join(f"{path} {cycles:.2f}" for path, cycles in info["throughput_floor"].items())
        out.append(
            f"instruction-throughput floor, cycles per element: {floors} (a synthetic loop of each path's ordinary"
            " steps' instructions without dependences, bench/throughput_floor.cpp)"
        )
    return out


# The tables of every contender by size: (title, one cell of a measured size).
GRIDS: tuple[tuple[str, Callable[[dict], str]], ...] = (
    ("Time per call (minimum)", lambda r: fmt_time(r["min"])),
    ("Time per call (10th percentile)", lambda r: fmt_time(r["p10"])),
    ("Page faults per call (minor faults, median over the rounds)", lambda r: f"{r['page_faults_per_call']:.3g}"),
    ("Nanoseconds per element", lambda r: f"{r['ns_per_element']:.3g}"),
)


def measurements(contenders: list[Contender], sizes: list[int], clocks: dict[int, float], memory: bool) -> list[str]:
    cols = ["contender"] + [f"n={size_label(n)}" for n in sizes]

    def grid(cell: Callable[[dict, int], str], rows: list[Contender] = contenders) -> list[list[str]]:
        return [[c.label] + [cell(c.results[n], n) if n in c.results else "—" for n in sizes] for c in rows]

    out = []
    for title, cell in GRIDS:
        out += section(title, cols, grid(lambda r, n, cell=cell: cell(r)))
    if clocks:
        out += section(
            "Cycles per element (nanoseconds per element times the clock measured around each size)",
            ["contender"] + [f"n={size_label(n)}, {clocks[n] / 1e9:.2f} GHz" for n in sizes],
            grid(lambda r, n: f"{r['ns_per_element'] * clocks[n] / 1e9:.3g}"),
        )
    if memory:
        statements = [c for c in contenders if c.stmt is not None]
        out += section(
            "Peak memory of one call (tracemalloc)", cols, grid(lambda r, n: fmt_bytes(r["peak_bytes"]), statements)
        )
    return out


def ratios(contenders: list[Contender], sizes: list[int]) -> list[str]:
    rows = []
    for f in (c for c in contenders if c.role == "function"):
        for p in peers_of(f, contenders):
            cells = []
            for n in sizes:
                r = ratio(f, p, n)
                cells.append("—" if r is None else f"{r['of_minima']:.3f} ({r['of_p10']:.3f})")
            rows.append([f"{f.label} / {p.label}"] + cells)
    return section(
        "Ratios (time of the function / time of the peer or floor, minima and in parentheses 10th percentiles;"
        " below 1: the function is faster)",
        ["ratio"] + [f"n={size_label(n)}" for n in sizes],
        rows,
    )


def verdict(holds: bool | None) -> str:
    return "—" if holds is None else ("holds" if holds else "MISSED")


def target_rows(targets: list[dict], path_targets: list[dict]) -> list[str]:
    rows = []
    for t in targets:
        value = (
            "not measured"
            if t["value"] is None
            else (f"{t['value']:.3f}" if isinstance(t["value"], float) else str(t["value"]))
        )
        rows.append(
            [t["target"], "" if t["n"] is None else size_label(t["n"]), value, verdict(t["holds"]), t["detail"]]
        )
    out = section("Targets", ["target", "n", "measured", "verdict", "detail"], rows)
    rows = []
    for t in path_targets:
        limits = ["—" if t["limits"][p] is None else f"<= {t['limits'][p]:.2f}" for p in VECTOR_PATHS]
        measured = "not measured" if t["value"] is None else f"{t['value']:.3f}"
        said = "no target on this path" if t["limit"] is None else verdict(t["holds"])
        rows.append([f"{t['function']} / {t['peer']}", size_label(t["n"]), *limits, t["path"], measured, said])
    return out + section(
        "Targets by exp path (ratios of minima)",
        ["ratio", "n", "avx512 path", "avx2_fma path", "measured on", "ratio", "verdict"],
        rows,
    )


def report(contenders, sizes, targets, path_targets, problems, info, args) -> str:
    clocks = {int(n): hz for n, hz in info["clock_hz"].items()}
    out = header(info, args)
    out += measurements(contenders, sizes, clocks, not args.no_memory)
    out += ratios(contenders, sizes)
    out += target_rows(targets, path_targets)
    out += [
        "",
        "sech_cy_0 is bit-identical to the C library's exp (the chosen and the scalar C++ loop, each vector path's"
        " lanes by rows and by gathers, the math.exp loop): "
        + ("yes" if not problems else "NO: " + "; ".join(problems)),
    ]
    return "\n".join(out)


def json_doc(contenders, sizes, targets, path_targets, problems, info, config: dict, elapsed: float) -> dict:
    return {
        "machine": info,
        "config": config,
        "contenders": [
            {
                "key": c.key,
                "label": c.label,
                "role": c.role,
                "layout": c.layout,
                "statement": c.stmt,
                "results": {str(n): r for n, r in c.results.items()},
            }
            for c in contenders
        ],
        "ratios": [
            {"function": f.key, "peer": p.key, "n": n, **r}
            for f in contenders
            if f.role == "function"
            for p in peers_of(f, contenders)
            for n in sizes
            if (r := ratio(f, p, n)) is not None
        ],
        "targets": targets,
        "path_targets": path_targets,
        "bit_identical": not problems,
        "problems": problems,
        "seconds": elapsed,
    }
