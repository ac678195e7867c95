"""The command line: options, the run over the sizes, the report and the exit status."""

from __future__ import annotations

import argparse
import importlib.machinery
import json
import os
import runpy
import sys
import time
from pathlib import Path

import morvane.pellix.ostrel as package
from morvane.pellix.ostrel import quasi_sech_cy as ext

from . import __doc__ as description
from .contenders import PEAK_STEEPNESS, PEAK_WIDTH, SEED, make_contenders
from .floor import Floor, find_floor
from .measure import run_size
from .report import json_doc, machine_info, report
from .targets import Run, evaluate, size_label

FULL_SIZES = (1, 10, 100, 10**4, 10**6, 10**7)
QUICK_SIZES = (1, 100, 10**4)


def parse_sizes(text: str) -> list[int]:
    sizes = []
    for part in text.split(","):
        value = float(part)
        if value != int(value) or value < 1:
            raise argparse.ArgumentTypeError(f"not a size: {part}")
        sizes.append(int(value))
    return sizes


def parse_args(argv) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=description.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smoke run: small sizes, few short rounds")
    parser.add_argument("--sizes", type=parse_sizes, help="comma-separated sizes, e.g. 1,100,1e4,1e6")
    parser.add_argument("--rounds", type=int, help="measurements per contender and size")
    parser.add_argument("--min-time", type=float, help="least seconds per measurement")
    parser.add_argument("--py-loop-cap", type=int, help="largest n for the Python loop of sech_cy_0")
    parser.add_argument("--json", metavar="PATH", help="also write the results as JSON")
    parser.add_argument("--floor", metavar="PATH", help="the floor library (default: build/bench/)")
    parser.add_argument("--no-memory", action="store_true", help="skip the tracemalloc pass")
    parser.add_argument("--check", action="store_true", help="exit with status 1 when a target is missed")
    parser.add_argument("--cpu", type=int, help="pin the process to this CPU")
    args = parser.parse_args(argv)
    args.sizes = args.sizes or list(QUICK_SIZES if args.quick else FULL_SIZES)
    args.clocks = {}
    args.rounds = args.rounds or (5 if args.quick else 100)
    args.min_time = args.min_time or (0.004 if args.quick else 0.005)
    args.py_loop_cap = args.py_loop_cap if args.py_loop_cap is not None else (100 if args.quick else 10**4)
    return args


def main(argv=None) -> int:
    args = parse_args(argv)
    sizes = args.sizes
    if not ext.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        print(f"warning: the module was imported from {ext.__file__}, not from a built extension", file=sys.stderr)
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    # The package's directory, not the extension's: an editable install keeps
    # the extension apart from the sources.
    listing = Path(package.__file__).with_name("quasi_sech_cy.pysrc")
    py = runpy.run_path(str(listing))
    floor_path = find_floor(args.floor)
    floor = Floor(floor_path) if floor_path is not None and floor_path.exists() else None
    if floor_path is not None and floor is None:
        print(f"warning: no floor library at {floor_path}", file=sys.stderr)

    contenders = make_contenders(floor, args.py_loop_cap)
    problems = []
    started = time.perf_counter()
    for n in sizes:
        print(f"n = {size_label(n)} ...", file=sys.stderr, flush=True)
        problems += run_size(n, contenders, py, floor, args)
    throughput_floor = {}
    if floor is not None:
        # cycles per element, at the clock measured around it
        for path in floor.vector_paths:
            clock_before = floor.clock_hz()
            ns = floor.throughput_floor(path)
            if ns is not None and clock_before:
                throughput_floor[path] = ns * (clock_before + floor.clock_hz()) / 2 / 1e9
    elapsed = time.perf_counter() - started
    info = machine_info(floor, args.clocks, throughput_floor)
    run = Run(
        {c.key: c for c in contenders},
        sizes,
        info["exp_path"],
        info["vector_paths"],
        info["floor_exp_path"],
        {int(n): hz for n, hz in info["clock_hz"].items()},
        throughput_floor,
    )
    targets, path_targets = evaluate(run)
    print(report(contenders, sizes, targets, path_targets, problems, info, args))
    print(f"\n(measured in {elapsed:.0f} s)")
    if args.json:
        config = {
            "sizes": sizes,
            "rounds": args.rounds,
            "min_time": args.min_time,
            "py_loop_cap": args.py_loop_cap,
            "seed": SEED,
            "quasi_sech_cy": {"peak_width": PEAK_WIDTH, "peak_steepness": PEAK_STEEPNESS},
        }
        doc = json_doc(contenders, sizes, targets, path_targets, problems, info, config, elapsed)
        Path(args.json).write_text(json.dumps(doc, indent=1, ensure_ascii=False) + "\n")
    if problems:
        return 1
    if args.check and any(t["holds"] is False for t in targets + path_targets):
        return 1
    return 0
