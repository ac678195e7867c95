#!/usr/bin/env python3
"""Benchmark of sech_cy, sech_cy_0 and quasi_sech_cy against what users would run instead.

The code is the package ostrel_bench beside this file; its docstring says what is measured and how.

    python bench/run.py               full run, all sizes (a few minutes)
    python bench/run.py --quick       smoke run: small n, few rounds (seconds)
    python bench/run.py --json out.json --sizes 1,1e4,1e6
"""

import sys

from ostrel_bench.cli import main

if __name__ == "__main__":
    sys.exit(main())
